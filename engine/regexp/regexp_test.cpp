#include "regexp/regexp.h"

#include <gtest/gtest.h>
