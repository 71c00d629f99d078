/* A small shared library for the tests of run-time loading. */
int ulvo_test_add(int a, int b) { return a + b; }
