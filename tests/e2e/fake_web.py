"""The command line the launcher gives an engine, for the small single-page engines of the tests.

  zelkor web --help
  zelkor web --port P --parent-pid X --no-browser
"""
import http.server


def serve(args, handler, on_start=None):
    """Answers --help as a desktop-capable engine does, or serves `handler` on the given port."""
    if args[:1] != ["web"]:
        return 2
    if "--help" in args:
        print("Usage: zelkor web [OPTIONS]\n  --port INTEGER\n  --parent-pid INTEGER\n"
              "  --no-browser          do not open a browser")
        return 0
    if on_start:
        on_start()
    port = int(args[args.index("--port") + 1])
    http.server.ThreadingHTTPServer(("127.0.0.1", port), handler).serve_forever()
    return 0
