/* The smallest program to start: the cost measured is the start, not the program. */
int main(void) { return 0; }
