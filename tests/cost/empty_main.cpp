// The yardstick for the program's own cost: a C++ program that does nothing,
// built with the same flags.
int main() { return 0; }
