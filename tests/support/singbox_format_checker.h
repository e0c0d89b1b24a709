#pragma once

// The engine-format checker lives with the tunnel stand-in; tests reach it through here, with
// assertions that list every problem.

#include "platform/tunnel-extension/engine_format_checker.h"

#include <gtest/gtest.h>

namespace zorv::test {

using tunnel::checkSingBoxConfig;
using tunnel::checkSingBoxDnsRule;
using tunnel::checkSingBoxDnsServer;
using tunnel::checkSingBoxInbound;
using tunnel::checkSingBoxOutbound;
using tunnel::checkSingBoxRouteRule;
using tunnel::FormatProblems;

// For EXPECT_TRUE / ASSERT_TRUE: success, or failure listing every problem and the object.
::testing::AssertionResult isValidSingBoxConfig(const Json& config);
::testing::AssertionResult isValidSingBoxInbound(const Json& inbound);
::testing::AssertionResult isValidSingBoxOutbound(const Json& outbound);

}  // namespace zorv::test
