// Source of the target that builds the test programs' shared precompiled header (kv_test_pch in
// cmake/Korvane.cmake); it has no code of its own.
