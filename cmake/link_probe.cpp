// The whole program of a link probe: the library under test is linked whole beside it, so
// every one of its objects must find its symbols in the libraries it declares.
int main() { return 0; }
