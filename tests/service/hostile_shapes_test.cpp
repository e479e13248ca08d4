// Request bodies shaped to cost more than their size, through the real endpoint with the
// service's registrations: the shape scan refuses those beyond its limits before the parser
// sees them, and answers those just inside. What each costs against an ordinary body is
// measured by bench/hostile_shapes.cpp, not here.
#include "support/hostile_shapes.h"

#include <gtest/gtest.h>

#include "support/fake_request.h"
#include "service/registrations.h"
#include "soap/soap_dispatcher.h"

namespace kiv::soap {
namespace {

TEST(HostileShapes, AreRefusedBeyondTheShapeLimitsAndAnsweredWithin) {
  InvokableRegistry registry;
  service::InitSoapRegistrations(registry);
  HTTPSoapDispatcher dispatcher(registry);
  for (const testing::HostileShape& c : testing::HostileShapes()) {
    testing::FakeRequest access("POST", c.path, c.body);
    const testing::Answer a = testing::Run(access, [&](auto& req, auto& resp) {
      return dispatcher.DispatchRequest(req, resp);
    });
    EXPECT_EQ(a.status, c.status) << c.shape;
  }
}

}  // namespace
}  // namespace kiv::soap
