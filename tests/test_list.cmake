# Built-in test sources, in registry order (the default run list and -l).
set(VELMORA_TEST_SOURCES
)
list(TRANSFORM VELMORA_TEST_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tests/)
