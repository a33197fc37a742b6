// The manager call sequence, GETSEGOFF and FAXINSTALLED, against the scripted manager.
#include <gtest/gtest.h>

#include "casfax.h"
#include "casfax_host.h"
#include "support/scripted_manager.h"

namespace casfax {
namespace {

using testing::ScriptedManager;
using testing::Step;

TEST(Gateway, InstalledWhenTheManagerAnswersFF) {
  ScriptedManager manager({Step(0x00).ReplyAx(0xCBFF).Result(0x1234)});
  EXPECT_EQ(FAXINSTALLED(), 1);
  EXPECT_EQ(INTRESULT, 0x1234);
}

}  // namespace
}  // namespace casfax
