/* The code of a test bundle: one function the test looks up by name. */
int cf_test_bundle_answer(int x);
int cf_test_bundle_answer(int x) { return x * 2 + 1; }
