#pragma once

#include <glib-object.h>

#include <memory>

namespace zelkor {

// A shared record handed to GLib as user data: each connection or source holds a heap copy of
// the shared pointer, released with it, so the record lives as long as anything can call back.
template <class T>
gpointer hold_shared(const std::shared_ptr<T>& data) {
  return new std::shared_ptr<T>(data);
}
template <class T>
void release_shared(gpointer data, GClosure* = nullptr) {
  delete static_cast<std::shared_ptr<T>*>(data);
}
template <class T>
const std::shared_ptr<T>& shared_from(gpointer data) {
  return *static_cast<std::shared_ptr<T>*>(data);
}

// Connects `handler` to `signal` of `instance` with the shared record as its user data.
template <class T, class Handler>
void connect_shared(gpointer instance, const char* signal, Handler handler,
                    const std::shared_ptr<T>& data) {
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), hold_shared(data), release_shared<T>,
                        GConnectFlags{});
}

}  // namespace zelkor
