// stub: replaced by the real file
#include <gtest/gtest.h>
