// Compiled only to build the programs' shared precompiled header.
int main() { return 0; }
