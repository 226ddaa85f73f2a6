// VX_ASSERT: live in the sanitizer and Debug builds, where a failure names the file, the
// line and the condition and aborts; compiled out elsewhere, where the condition is not
// evaluated.
#include <gtest/gtest.h>

#include "vxassert.h"

namespace {

int evaluations = 0;
bool counted(bool value) {
    ++evaluations;
    return value;
}

}  // namespace

TEST(VxAssert, FailureNamesTheConditionAndAborts) {
#ifdef VEXILSFX_ASSERTS
    evaluations = 0;
    VX_ASSERT(counted(true));
    EXPECT_EQ(evaluations, 1);
    EXPECT_DEATH(VX_ASSERT(counted(1 + 1 == 3)),
                 "test_vxassert\\.cpp:[0-9]+: assertion failed: counted\\(1 \\+ 1 == 3\\)");
#else
    evaluations = 0;
    VX_ASSERT(counted(false));
    EXPECT_EQ(evaluations, 0);
#endif
}
