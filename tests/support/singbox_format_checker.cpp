#include "support/singbox_format_checker.h"

namespace zorv::test {
namespace {

::testing::AssertionResult verdict(const FormatProblems& problems, const Json& object) {
  if (problems.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << problems.size() << " engine-format problem(s):";
  for (const std::string& p : problems) failure << "\n  " << p;
  failure << "\nin " << object.dump(2);
  return failure;
}

}  // namespace

::testing::AssertionResult isValidSingBoxConfig(const Json& config) {
  return verdict(checkSingBoxConfig(config), config);
}
::testing::AssertionResult isValidSingBoxInbound(const Json& inbound) {
  return verdict(checkSingBoxInbound(inbound), inbound);
}
::testing::AssertionResult isValidSingBoxOutbound(const Json& outbound) {
  return verdict(checkSingBoxOutbound(outbound), outbound);
}

}  // namespace zorv::test
