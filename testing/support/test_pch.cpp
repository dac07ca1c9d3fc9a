// The program the shared precompiled header of the test programs is built
// with (see kv_build_test_objects_plainly in cmake/KvTesting.cmake).
int main() { return 0; }
