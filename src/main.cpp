// Process entry: see app/startup.hpp.
int main() { return 0; }
