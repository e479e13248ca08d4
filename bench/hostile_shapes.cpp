// What each hostile request shape (tests/support/hostile_shapes.h) costs against an ordinary
// 1 MB MakeXMLStr call, through the real endpoint: the least thread CPU time of five runs of
// each, as a multiple of the ordinary call's. The goal is a few times at most: a body cannot
// make the service do orders of magnitude more work than its size asks for. Built and run by
// bench/hostile_shapes.sh.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "service/registrations.h"
#include "support/fake_request.h"
#include "support/hostile_shapes.h"
#include "soap/soap_dispatcher.h"

namespace {

using namespace kiv::soap;

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The least processor time of five runs of one request, and its status.
std::pair<double, int> Cost(const InvokableRegistry& registry, const std::string& path,
                            const std::string& body) {
  double best = 1e9;
  int status = 0;
  for (int run = 0; run < 5; ++run) {
    testing::FakeRequest access("POST", path, body);
    HTTPSoapDispatcher dispatcher(registry);
    const double start = ThreadCpuSeconds();
    const testing::Answer a = testing::Run(
        access, [&](auto& req, auto& resp) { return dispatcher.DispatchRequest(req, resp); });
    best = std::min(best, ThreadCpuSeconds() - start);
    status = a.status;
  }
  return {best, status};
}

}  // namespace

int main() {
  InvokableRegistry registry;
  kiv::service::InitSoapRegistrations(registry);
  const std::string ordinary = testing::OrdinaryBody();
  const auto [base, base_status] = Cost(registry, "/soap/IKivData", ordinary);
  std::printf("%-48s %8zu bytes  status %d  %6.1f ms\n", "ordinary MakeXMLStr", ordinary.size(),
              base_status, base * 1000);
  for (const testing::HostileShape& c : testing::HostileShapes()) {
    const auto [cost, status] = Cost(registry, c.path, c.body);
    std::printf("%-48s %8zu bytes  status %d  %6.1f ms  %5.1f x ordinary\n", c.shape,
                c.body.size(), status, cost * 1000, cost / base);
  }
}
