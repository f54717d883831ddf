#include <gtest/gtest.h>
TEST(Script, Placeholder) {}
