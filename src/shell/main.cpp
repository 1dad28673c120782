// Entry point; the shell assembles the application here.
int main() { return 0; }
