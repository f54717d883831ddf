#include <gtest/gtest.h>
TEST(Soc, Placeholder) {}
