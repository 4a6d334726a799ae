/*
 * Reruns a body until it returns, turning each exception into a sample of the failure rate. The
 * gap between two failures feeds a moving average; two flags and the time of the last crossing
 * record whether it is above the limit and for how long. That state is local to one call of Run,
 * so concurrent runs do not affect each other.
 */
#include "robustly/robustly.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "base/gofmt.h"
#include "core/stats/ewma/ewma.h"
#include "log/log.h"
#include "port/panic.h"
#include "port/process.h"

namespace tq::robustly {

namespace {

std::unique_ptr<ewma::MovingAverage> ChooseAverage(double timeout_seconds) {
  if (timeout_seconds == 30) return std::make_unique<ewma::SimpleEWMA>();
  return std::make_unique<ewma::VariableEWMA>(timeout_seconds);
}

[[noreturn]] void GiveUpForReal(const std::string& text, const std::string& stack) {
  port::WriteStderr("panic: " + text + "\n\n" + stack);
  port::Exit(2);
}

}  // namespace

std::string GiveUpText(int errors, double rate, Time since) {
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(since));
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return Sprintf("giving up after %d errors at %.2f/sec since %s", errors, rate, std::string_view(stamp, n));
}

int Run(const std::function<void()>& body, const RunOptions* options) {
  const RunOptions defaults;
  const RunOptions& o = options ? *options : defaults;
  const double rateLimit = o.RateLimit == 0 ? 1 : o.RateLimit;
  const Duration timeout = o.Timeout == Duration::zero() ? Duration(std::chrono::seconds(1)) : o.Timeout;
  const Clock& clock = o.clock ? *o.clock : RealClock();

  std::unique_ptr<ewma::MovingAverage> avg = ChooseAverage(std::chrono::duration<double>(timeout).count());
  int counter = 0;
  // The first gap is measured from the start of the run.
  Time lastFailure = clock.Now();
  Time since{};
  bool underLimit = true;
  bool withinAllowance = true;

  for (;;) {
    Recovered failure;
    try {
      body();
      return counter;
    } catch (...) {
      failure = DescribeFailure(std::current_exception());
    }

    ++counter;
    const Time now = clock.Now();
    const double elapsed = std::chrono::duration<double>(now - lastFailure).count();
    // A zero gap would divide by zero, and a clock set back would give a negative rate. Such
    // failures are still counted.
    if (elapsed > 0) {
      avg->Add(1 / elapsed);
      if (avg->Value() > rateLimit) {
        // `since` is fixed at the crossing and kept while the average stays above. With failures
        // 50 ms apart and a 5 s timeout, the variable average first counts at failure 11 (0.55 s),
        // and failure 111 (5.55 s) ends the allowance.
        if (underLimit) since = now;
        withinAllowance = now < since + timeout;
        underLimit = false;
      } else {
        underLimit = true;
      }
    }
    lastFailure = now;

    // Precedes the report, so the failure that ends the run does not reach Logger.
    if (!underLimit && !withinAllowance) {
      const std::string text = GiveUpText(counter, avg->Value(), since);
      if (o.giveUp) {
        // Outside the try block, so an exception from the hook leaves Run instead of being counted
        // as another failure.
        o.giveUp(text, failure.stack);
      }
      GiveUpForReal(text, failure.stack);
    }

    if (o.PrintStack) {
      const std::string report = Sprintf("[robustly] %v\n%s", failure.value, failure.stack);
      if (o.Logger) {
        o.Logger(report);
      } else {
        log::Println{report};
      }
    }
    if (o.RetryDelay > Duration::zero()) {
      if (o.sleep) {
        o.sleep(o.RetryDelay);
      } else {
        std::this_thread::sleep_for(o.RetryDelay);
      }
    }
  }
}

}  // namespace tq::robustly
