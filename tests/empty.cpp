// Keeps the test object library non-empty before any test exists.
