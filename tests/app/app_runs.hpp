#pragma once

// Programs side by side, each against a stand-in exchange of its own and serving its metrics, for
// the end-to-end tests that compare cases without waiting for each in turn.

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "tests/app/app_e2e.hpp"
#include "tests/support/metrics_scrape.hpp"

struct ProgramRun {
    std::unique_ptr<Exchange> exchange;
    MetricsEndpoint metrics;
    ChildProcess* program = nullptr;
};

class ProgramRuns : public Program {
protected:
    // A new exchange with `options`, and the program against it with `extra` settings and its
    // metrics.
    ProgramRun& start_run(const Exchange::Options& options,
                          std::map<std::string, std::string> extra = {})
    {
        auto& run =
            runs.emplace_back(ProgramRun{start_exchange(options), MetricsEndpoint(), nullptr});
        extra["BITMEX_METRICS_ADDRESS"] = run.metrics.address();
        run.program = &start_program(run.exchange->url(), extra);
        return run;
    }

    // A deque: a run stays where it is while others are added.
    std::deque<ProgramRun> runs;
};
