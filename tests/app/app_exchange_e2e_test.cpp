// The real program against the stand-in exchange when something is wrong: rejections,
// a clock that is off, withheld pongs, rate limits and failures in a row, the dead man's
// switch, a feed that goes quiet, an output that nobody reads, and threads that cannot start.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "commons/commons.hpp"
#include "tests/app/app_runs.hpp"
#include "tests/support/temporary_directory.hpp"

TEST_F(Program, EveryRejectionIsOneBlockPerConnectionWithAHint)
{
    const struct {
        const char* name;
        std::map<std::string, std::string> settings;
        std::function<void(Exchange::Options&)> tune;
        std::string title, text;
    } cases[] = {
        {"wrong secret",
         {{"BITMEX_API_SECRET", "NotTheSecret0123456789"}},
         [](Exchange::Options&) {},
         "ERROR Bitmex API rejected authKeyExpires",
         "401 Signature not valid. Check BITMEX_API_SECRET"},
        {"wrong key",
         {{"BITMEX_API_KEY", "NotTheKey0123"}},
         [](Exchange::Options&) {},
         "ERROR Bitmex API rejected authKeyExpires",
         "401 Invalid API Key. Check BITMEX_API_KEY"},
        // Two minutes ahead and saying nothing of its time: the request has expired there.
        {"expired",
         {},
         [](Exchange::Options& o) {
             o.server.clock_offset = 120s;
             o.tell_time = false;
         },
         "ERROR Bitmex API rejected authKeyExpires",
         "401 Signature expired. Check the local clock"},
        {"unknown topic",
         {},
         [](Exchange::Options& o) { o.topic = "instrument:XBTUSD"; },
         "ERROR Bitmex API rejected subscribe",
         "400 Unknown table: instrument:.BXBT"},
    };
    for (const auto& c : cases) {
        auto options = exchange_options();
        c.tune(options);
        auto exchange = start_exchange(options);
        auto& program = start_program(exchange->url(), c.settings);
        for (std::size_t connection = 1; connection <= 2; ++connection) {
            ASSERT_TRUE(wait_output(program, c.title, connection, 5s))
                << c.name << program.output();
            // Nothing more comes for this connection.
            std::this_thread::sleep_for(300ms);
            const auto out = program.output();
            EXPECT_EQ(count(out, BANNER), connection) << c.name << out;
            EXPECT_NE(out.find(c.text), std::string::npos) << c.name << out;
            // The rejection leaves the connection up.
            EXPECT_EQ(exchange->records().size(), connection) << c.name;
            exchange->server().close_all();
        }
        const auto out = program.output();
        EXPECT_EQ(out.find(KEY), std::string::npos) << c.name;
        EXPECT_EQ(out.find(upper(Exchange::expected_signature(SECRET, 0)).substr(0, 8)),
                  std::string::npos);
    }
}

TEST_F(Program, SignsOnTheExchangesClockAndWarnsOnce)
{
    for (const auto offset : {120s, -120s}) {
        auto options = exchange_options();
        options.server.clock_offset = offset;
        auto exchange = start_exchange(options);
        auto& program = start_program(exchange->url());
        for (std::size_t connection = 0; connection < 3; ++connection) {
            ASSERT_TRUE(exchange->wait_for(
                [&](const Records& r) {
                    return r.size() > connection && authenticated_and_subscribed(r[connection]);
                },
                5s))
                << program.output();
            exchange->server().close_all();
        }
        const auto out = program.output();
        EXPECT_EQ(count(out, "WARNING local clock"), 1u) << out;
        EXPECT_NE(
            out.find(offset > 0s ? "behind the exchange's clock" : "ahead of the exchange's clock"),
            std::string::npos)
            << out;
        for (const auto& record : exchange->records())
            EXPECT_TRUE(record.auth_error.empty()) << record.auth_error;
    }
}

TEST_F(Program, AHealthyRunPrintsOnlyItsOpenedAndClosedLines)
{
    auto exchange = start_exchange();
    auto& program = start_program(exchange->url());
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return !r.empty() && r[0].updates_sent >= 1; }, 5s));
    program.signal(SIGINT);
    ASSERT_EQ(program.wait_exit(3s), exited(0));
    const std::regex stamp("\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");
    EXPECT_EQ(
        std::regex_replace(program.output(), stamp, "T"),
        "\033[0mT\033[0m \033[97mWebSocket connection to Bitmex API server is opened\033[0m\n"
        "\033[0mT\033[0m \033[97mWebSocket connection to Bitmex API server is closed with reason: "
        "Normally closed by client\033[0m\n");
}

TEST_F(Program, RateLimitedUpgradesWaitForRetryAfter)
{
    auto options = exchange_options(0ms, Fault::rate_limited);
    options.server.retry_after = "3";
    auto exchange = start_exchange(options);
    auto& program = start_program(exchange->url());
    ASSERT_TRUE(exchange->wait_for([](const Records& r) { return r.size() >= 3; }, 10s))
        << program.output();
    const auto times = accepted(exchange->records());
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 3s) << i;
    EXPECT_TRUE(std::regex_search(
        program.output(),
        std::regex("Next connection attempt in [0-9.]+ s \\(the exchange answered HTTP 429\\)")))
        << program.output();
}

// A date in Retry-After is measured against the answer's own Date, whatever the local clock
// says, and no Retry-After holds the program back for more than an hour.
TEST_F(Program, ARetryAfterIsMeasuredOnTheExchangesClockAndHeldToAnHour)
{
    const auto ten_days = std::chrono::hours(240);
    const auto in_a_minute =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ten_days + 60s);
    std::tm utc{};
    ::gmtime_r(&in_a_minute, &utc);
    char date[40];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    const struct {
        std::string retry_after;
        std::regex announced;
    } cases[] = {
        {date, std::regex("Next connection attempt in (5[0-9]|60)\\.[0-9] s \\(the exchange "
                          "answered HTTP 429\\)")},
        {"999999", std::regex("Next connection attempt in 3600\\.0 s \\(the exchange answered "
                              "HTTP 429 and asked for 999999 s, shortened to an hour\\)")},
    };
    for (const auto& c : cases) {
        auto options = exchange_options(0ms, Fault::rate_limited);
        options.server.retry_after = c.retry_after;
        options.server.clock_offset = ten_days;
        auto exchange = start_exchange(options);
        auto& program = start_program(exchange->url(), {{"NO_COLOR", "1"}});
        ASSERT_TRUE(wait_output(program, "Next connection attempt", 1, 5s)) << program.output();
        // A long line is wrapped: its words are what counts.
        const auto words = std::regex_replace(program.output(), std::regex("\\s+"), " ");
        EXPECT_TRUE(std::regex_search(words, c.announced)) << c.retry_after << "\n" << words;
        EXPECT_EQ(exchange->records().size(), 1u);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(3s), exited(0));
    }
}

TEST_F(Program, TheDeadMansSwitchIsRefreshedAfterTheAuthenticationAndSurvivesReconnects)
{
    auto exchange = start_exchange();
    auto& program = start_program(exchange->url(), {{"BITMEX_CANCEL_ALL_AFTER", "4"}});
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return !r.empty() && r[0].cancel_all_after >= 4; }, 8s));
    exchange->server().close_all();
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() >= 2 && r[1].cancel_all_after >= 2; }, 8s));

    const auto first = exchange->records()[0];
    const auto refreshes = sent(first, CANCEL_ALL_AFTER);
    ASSERT_GE(refreshes.size(), 4u);
    EXPECT_GT(refreshes.front(), first.authenticated_at);
    for (std::size_t i = 1; i < refreshes.size(); ++i) {
        EXPECT_GE(refreshes[i] - refreshes[i - 1], 900ms) << i;
        EXPECT_LE(refreshes[i] - refreshes[i - 1], 1600ms) << i;
    }
    EXPECT_EQ(first.connection.messages[2].data, R"({"op":"cancelAllAfter","args":4000})");
    EXPECT_TRUE(exchange->dead_mans_switch().cancelled_at.empty());
    EXPECT_EQ(count(program.output(),
                    "Dead man's switch armed: the exchange cancels all orders of this key if "
                    "not refreshed within 4 s"),
              1u);

    // A stop leaves it armed and says until when.
    program.signal(SIGINT);
    ASSERT_EQ(program.wait_exit(3s), exited(0));
    EXPECT_NE(program.output().find(
                  "Dead man's switch stays armed: the exchange cancels all orders of this key at "),
              std::string::npos)
        << program.output();
}

TEST_F(Program, TheDeadMansSwitchRunsOutWhenTheProgramDies)
{
    auto exchange = start_exchange();
    auto& program = start_program(exchange->url(), {{"BITMEX_CANCEL_ALL_AFTER", "2"}});
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return !r.empty() && r[0].cancel_all_after >= 2; }, 8s));
    program.signal(SIGKILL);
    program.wait_exit(2s);
    const auto last_refresh = sent(exchange->records()[0], CANCEL_ALL_AFTER).back();
    ASSERT_TRUE(exchange->wait_for(
        [&](const Records&) { return !exchange->dead_mans_switch().cancelled_at.empty(); }, 5s));
    // The stand-in looks at its timers at least once a second.
    const auto ran_out = Clock::now() - last_refresh;
    EXPECT_GE(ran_out, 2s);
    EXPECT_LE(ran_out, 3500ms);
}

// An outage longer than the switch: the lapse is told within a second of the deadline the
// exchange confirmed last, while the program is still reconnecting, and counted once. One program
// is then stopped while the switch is out, the other re-arms it once the exchange is back.
TEST_F(ProgramRuns, ALapseDuringAnOutageIsToldAtItsDeadlineAndCountedOnce)
{
    for (int i = 0; i < 2; ++i)
        start_run(exchange_options(), {{"BITMEX_CANCEL_ALL_AFTER", "2"}, {"NO_COLOR", "1"}});
    for (auto& run : runs) {
        ASSERT_TRUE(wait_output(*run.program, "Dead man's switch armed", 1, 5s))
            << run.program->output();
        run.exchange->server().set_fault(Fault::refuse_upgrade);
        run.exchange->server().drop_all();
    }
    for (auto& run : runs) {
        ASSERT_TRUE(wait_output(*run.program, "ERROR dead man's switch ran out", 1, 4s))
            << run.program->output();
        const auto told = std::chrono::system_clock::now();
        const auto deadline = run.exchange->dead_mans_switch().confirmed.back();
        // Told within a second of the deadline (and seen by the test within 20 ms).
        EXPECT_GE(told, deadline);
        EXPECT_LE(told - deadline, 1020ms);
        const auto words = std::regex_replace(run.program->output(), std::regex("\\s+"), " ");
        EXPECT_NE(words.find("the exchange may have cancelled all orders of this key at " +
                             nuvrel::commons::time_point_to_gmt_timestamp(deadline)),
                  std::string::npos)
            << words;
        const auto scrape = run.metrics.wait(at_least("dead_mans_switch_lapses_total", 1), 2s);
        EXPECT_EQ(metric(scrape, "dead_mans_switch_lapses_total"), 1) << scrape;
    }

    // The stop line names the deadline that passed.
    auto& stopped = *runs[0].program;
    stopped.signal(SIGTERM);
    ASSERT_EQ(stopped.wait_exit(3s), exited(0));
    const auto deadline = runs[0].exchange->dead_mans_switch().confirmed.back();
    EXPECT_NE(std::regex_replace(stopped.output(), std::regex("\\s+"), " ")
                  .find("Dead man's switch ran out at " +
                        nuvrel::commons::time_point_to_gmt_timestamp(deadline) +
                        ": the exchange may have cancelled all orders of this key then"),
              std::string::npos)
        << stopped.output();
    EXPECT_EQ(stopped.output().find("stays armed"), std::string::npos) << stopped.output();

    // Re-armed: the usual line again, and no second block for the same lapse.
    auto& back = runs[1];
    back.exchange->server().set_fault(Fault::none);
    ASSERT_TRUE(wait_output(*back.program, "Dead man's switch armed", 2, 15s))
        << back.program->output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count(back.program->output(), "ERROR dead man's switch ran out"), 1u)
        << back.program->output();
    EXPECT_EQ(metric(back.metrics.scrape(), "dead_mans_switch_lapses_total"), 1);
}

// An error answer to the third refresh: a transient one is retried at the usual cadence and the
// switch never runs out; a permanent one stops the refreshes on that connection. A 429 answered to
// a request paces requests: the connection that ends after it is replaced at once.
TEST_F(Program, ErrorAnswersToARefreshAreRetriedUnlessPermanent)
{
    const struct {
        int status;
        bool permanent;
    } cases[] = {{503, false}, {429, false}, {401, true}};
    std::vector<std::unique_ptr<Exchange>> exchanges;
    std::vector<ChildProcess*> programs;
    for (const auto& c : cases) {
        auto options = exchange_options();
        options.refusals = {{"cancelAllAfter", 3, c.status}};
        exchanges.push_back(start_exchange(options));
        programs.push_back(
            &start_program(exchanges.back()->url(), {{"BITMEX_CANCEL_ALL_AFTER", "2"}}));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(wait_output(*programs[i], "ERROR Bitmex API rejected cancelAllAfter", 1, 5s))
            << programs[i]->output();
    // Twice the switch's timeout after the error answer.
    std::this_thread::sleep_for(4s);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto records = exchanges[i]->records();
        ASSERT_EQ(records.size(), 1u) << c.status;
        const auto refreshes = sent(records[0], CANCEL_ALL_AFTER);
        if (c.permanent) {
            EXPECT_EQ(refreshes.size(), 3u) << c.status;
            EXPECT_FALSE(exchanges[i]->dead_mans_switch().cancelled_at.empty()) << c.status;
            EXPECT_EQ(count(programs[i]->output(), "ERROR dead man's switch ran out"), 1u)
                << programs[i]->output();
        } else {
            // Every half second, the error answer included.
            EXPECT_GE(refreshes.size(), 10u) << c.status;
            for (std::size_t r = 1; r < refreshes.size(); ++r)
                EXPECT_LE(refreshes[r] - refreshes[r - 1], 900ms) << c.status << " " << r;
            EXPECT_TRUE(exchanges[i]->dead_mans_switch().cancelled_at.empty()) << c.status;
            EXPECT_EQ(programs[i]->output().find("ran out"), std::string::npos)
                << programs[i]->output();
        }
        EXPECT_TRUE(std::regex_search(programs[i]->output(),
                                      std::regex("[\\sm]" + std::to_string(c.status) + " [A-Z]")))
            << programs[i]->output();
        exchanges[i]->server().close_all();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(exchanges[i]->wait_for([](const Records& r) { return r.size() >= 2; }, 2s))
            << cases[i].status << programs[i]->output();
        EXPECT_EQ(programs[i]->output().find("HTTP 429"), std::string::npos)
            << programs[i]->output();
    }
}

// A transient error answer to the authentication ends the connection as a failed attempt: the
// next one, after the first step of the backoff, authenticates and re-arms the switch in time.
TEST_F(Program, ATransientErrorAnswerToTheAuthenticationIsRetriedOnANewConnection)
{
    auto options = exchange_options();
    options.refusals = {{"authKeyExpires", 2, 503}};
    auto exchange = start_exchange(options);
    auto& program =
        start_program(exchange->url(), {{"BITMEX_CANCEL_ALL_AFTER", "4"}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(wait_output(program, "Dead man's switch armed", 1, 5s)) << program.output();
    exchange->server().close_all();
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() >= 3 && r[2].cancel_all_after >= 1; }, 5s))
        << program.output();
    const auto records = exchange->records();
    EXPECT_FALSE(records[1].authenticated);
    ASSERT_TRUE(records[1].connection.ended_flag);
    // The first step of the backoff, 0.25 s jittered by up to 20 %, the passes and the close.
    EXPECT_LE(records[2].connection.accepted - records[1].connection.ended, 2s);
    EXPECT_TRUE(exchange->dead_mans_switch().cancelled_at.empty());
    // A long line is wrapped: its words are what counts.
    const auto out = std::regex_replace(program.output(), std::regex("\\s+"), " ");
    EXPECT_NE(out.find("ERROR Bitmex API rejected authKeyExpires"), std::string::npos) << out;
    EXPECT_NE(out.find("closed with reason: The exchange answered authKeyExpires with 503: "
                       "authenticating again on a new connection"),
              std::string::npos)
        << out;
}

// BITMEX_CANCEL_ALL_AFTER_ON_STOP=disarm: each stop signal turns the switch off and closes the
// connection normally within the 1.5 s of a stop; a refused disarm leaves it armed and says so.
TEST_F(Program, ADisarmingStopTurnsTheSwitchOffWithinTheStop)
{
    const struct {
        int signal;
        bool refused;
    } cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true}};
    std::vector<std::unique_ptr<Exchange>> exchanges;
    std::vector<ChildProcess*> programs;
    for (const auto& c : cases) {
        auto options = exchange_options();
        if (c.refused)
            options.refusals = {{"cancelAllAfter", 2, 503}};
        exchanges.push_back(start_exchange(options));
        programs.push_back(&start_program(
            exchanges.back()->url(),
            {{"BITMEX_CANCEL_ALL_AFTER", "60"}, {"BITMEX_CANCEL_ALL_AFTER_ON_STOP", "disarm"}}));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(wait_output(*programs[i], "Dead man's switch armed", 1, 5s))
            << programs[i]->output();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        auto& program = *programs[i];
        const auto signalled = Clock::now();
        program.signal(c.signal);
        ASSERT_EQ(program.wait_exit(3s), exited(0)) << c.signal;
        EXPECT_LE(Clock::now() - signalled, 1500ms) << c.signal;
        const auto records = exchanges[i]->records();
        ASSERT_EQ(records.size(), 1u);
        const auto& messages = records[0].connection.messages;
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().data, R"({"op":"cancelAllAfter","args":0})") << c.signal;
        EXPECT_EQ(records[0].connection.close_code, 1000) << c.signal;
        const auto out = program.output();
        if (c.refused) {
            EXPECT_TRUE(exchanges[i]->dead_mans_switch().deadline.has_value());
            EXPECT_NE(out.find("ERROR Bitmex API rejected cancelAllAfter"), std::string::npos)
                << out;
            EXPECT_NE(out.find("Dead man's switch stays armed"), std::string::npos) << out;
        } else {
            EXPECT_FALSE(exchanges[i]->dead_mans_switch().deadline.has_value()) << c.signal;
            EXPECT_NE(out.find("Dead man's switch disarmed"), std::string::npos) << out;
            EXPECT_EQ(out.find("stays armed"), std::string::npos) << out;
        }
    }
}

// Tied to the trading program's heartbeat: missing at start, nothing is refreshed; touched, the
// switch is refreshed within a pass; left to go stale, the refreshes stop and the exchange cancels
// all orders at the deadline; touched again, refreshed within a pass.
TEST_F(ProgramRuns, TheSwitchFollowsTheHeartbeatFile)
{
    const nuvrel::testing::TemporaryDirectory folder;
    const auto path = folder.file("alive");
    const auto touch = [&path] {
        if (!std::filesystem::exists(path))
            std::ofstream(path).put('\n');
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
    };
    auto& run = start_run(exchange_options(), {{"BITMEX_CANCEL_ALL_AFTER", "2"},
                                               {"BITMEX_HEARTBEAT_FILE", path},
                                               {"BITMEX_HEARTBEAT_MAX_AGE", "1"},
                                               {"NO_COLOR", "1"}});
    auto& program = *run.program;
    ASSERT_TRUE(wait_output(program, "WARNING heartbeat stale", 1, 5s)) << program.output();
    ASSERT_TRUE(run.exchange->wait_for(
        [](const Records& r) { return !r.empty() && authenticated_and_subscribed(r[0]); }, 5s));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(sent(run.exchange->records()[0], CANCEL_ALL_AFTER).empty());
    EXPECT_EQ(metric(run.metrics.scrape(), "heartbeat_age_seconds"), -1);
    const auto words = [&program] {
        return std::regex_replace(program.output(), std::regex("\\s+"), " ");
    };
    EXPECT_NE(words().find("The heartbeat file " + path + " is missing"), std::string::npos)
        << words();

    // Fresh: refreshed within a pass, and kept so while it is touched.
    const auto refreshed_after = [&](Clock::time_point since) {
        std::optional<Clock::time_point> first;
        run.exchange->wait_for(
            [&](const Records& r) {
                for (const auto at : sent(r[0], CANCEL_ALL_AFTER))
                    if (at >= since) {
                        first = at;
                        return true;
                    }
                return false;
            },
            2s);
        return first;
    };
    auto touched = Clock::now();
    touch();
    auto refresh = refreshed_after(touched);
    ASSERT_TRUE(refresh) << program.output();
    EXPECT_LE(*refresh - touched, 600ms);
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(250ms);
        touch();
    }
    const auto last_touch = Clock::now();
    EXPECT_EQ(count(program.output(), "is fresh again:"), 1u) << program.output();

    // Stale: told with the deadline, no refresh, and the exchange cancels at the deadline.
    ASSERT_TRUE(wait_output(program, "WARNING heartbeat stale", 2, 3s)) << program.output();
    EXPECT_NE(words().find("and the exchange cancels all orders of this key at "),
              std::string::npos)
        << words();
    ASSERT_TRUE(run.exchange->wait_for(
        [&](const Records&) { return !run.exchange->dead_mans_switch().cancelled_at.empty(); },
        4s));
    const auto switch_state = run.exchange->dead_mans_switch();
    EXPECT_EQ(switch_state.cancelled_at.front(), switch_state.confirmed.back());
    const auto refreshes = sent(run.exchange->records()[0], CANCEL_ALL_AFTER);
    // Max age 1 s, and a pass to find it.
    EXPECT_LE(refreshes.back() - last_touch, 1500ms);

    touched = Clock::now();
    touch();
    refresh = refreshed_after(touched);
    ASSERT_TRUE(refresh) << program.output();
    EXPECT_LE(*refresh - touched, 600ms);
    EXPECT_EQ(count(program.output(), "is fresh again:"), 2u) << program.output();
}

TEST_F(Program, TheDeadMansSwitchRefusedOrTurnedOff)
{
    // A key without the permission: one block per connection, no more requests on it.
    auto options = exchange_options();
    options.key_may_cancel = false;
    auto refusing = start_exchange(options);
    auto& refused = start_program(refusing->url(), {{"BITMEX_CANCEL_ALL_AFTER", "4"}});
    ASSERT_TRUE(wait_output(refused, "ERROR Bitmex API rejected cancelAllAfter", 1, 5s))
        << refused.output();
    std::this_thread::sleep_for(1500ms);
    auto records = refusing->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(sent(records[0], CANCEL_ALL_AFTER).size(), 1u);
    EXPECT_FALSE(records[0].connection.ended_flag);
    EXPECT_EQ(count(refused.output(), BANNER), 1u) << refused.output();

    // 0: the switch is turned off once on every connection; unset: nothing is sent.
    auto exchange = start_exchange();
    auto& off = start_program(exchange->url(), {{"BITMEX_CANCEL_ALL_AFTER", "0"}});
    auto& untouched = start_program(exchange->url());
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) {
            return r.size() >= 2 && authenticated_and_subscribed(r[0]) &&
                   authenticated_and_subscribed(r[1]);
        },
        5s));
    std::this_thread::sleep_for(1500ms);
    std::size_t turned_off = 0, other = 0;
    for (const auto& record : exchange->records()) {
        for (const auto& m : record.connection.messages) {
            if (m.data == R"({"op":"cancelAllAfter","args":0})")
                ++turned_off;
            else if (m.data.rfind(CANCEL_ALL_AFTER, 0) == 0)
                ++other;
        }
    }
    EXPECT_EQ(turned_off, 1u);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(count(off.output() + untouched.output(), BANNER), 0u);
}

// Each feed goes quiet after its partial, or after one update: the connection is replaced once
// the feed has been silent for BITMEX_STALE_AFTER, and a second quiet one in a row gets twice as
// long, unless its data moved after its partial.
TEST_F(ProgramRuns, AQuietFeedIsReplacedAndTheNextQuietOneToleratedTwiceAsLong)
{
    const struct {
        const char* name;
        int updates;
        std::chrono::seconds second_tolerated;
    } cases[] = {
        {"partial only", 0, 4s},
        {"an update after the partial", 1, 2s},
    };
    for (const auto& c : cases) {
        auto options = exchange_options();
        options.updates_per_connection = c.updates;
        start_run(options, {{"BITMEX_STALE_AFTER", "2"}});
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& c = cases[i];
        auto& run = runs[i];
        ASSERT_TRUE(run.exchange->wait_for(
            [](const Records& r) { return r.size() >= 2 && r[1].connection.ended_flag; }, 20s))
            << c.name << run.program->output();
        // The program tells of an end once its I/O thread is done with it.
        ASSERT_TRUE(wait_output(*run.program, "closed with reason: ", 2, 5s))
            << c.name << run.program->output();
        const auto records = run.exchange->records();
        const std::chrono::seconds tolerated[] = {2s, c.second_tolerated};
        for (std::size_t connection = 0; connection < 2; ++connection) {
            const auto& r = records[connection];
            EXPECT_EQ(r.updates_sent, c.updates) << c.name;
            const auto silence = r.connection.ended - r.last_table_at;
            EXPECT_GE(silence, tolerated[connection]) << c.name << " " << connection;
            EXPECT_LE(silence, tolerated[connection] + 1500ms) << c.name << " " << connection;
            // Closed as for an overdue pong: normally.
            EXPECT_EQ(r.connection.close_code, 1000) << c.name;
            EXPECT_NE(unwrapped(run.program->output())
                          .find("closed with reason: No data on instrument:.BXBT for " +
                                std::to_string(tolerated[connection].count()) + " seconds\033"),
                      std::string::npos)
                << c.name << run.program->output();
        }
        const auto out = unwrapped(run.program->output());
        EXPECT_GE(count(out, "WARNING no data on instrument:.BXBT"), 2u) << out;
        // How long it was silent, as the program measured it.
        EXPECT_TRUE(std::regex_search(
            out, std::regex("sent no data on instrument:\\.BXBT for [2-5]\\.[0-9] s")))
            << out;

        const auto scrape =
            run.metrics.wait(at_least("disconnects_total{reason=\"stale_feed\"}", 2), 2s);
        expect_valid(scrape, c.name);
        EXPECT_EQ(metric(scrape, "disconnects_total{reason=\"client_stop\"}"), 0) << scrape;
        EXPECT_GT(metric(scrape, "last_table_message_timestamp_seconds").value_or(0), 0);
    }
}

TEST_F(Program, OutputThatNobodyReadsStopsNothing)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const int reader = pipe_fds[0], writer = pipe_fds[1];
    ::fcntl(writer, F_SETPIPE_SZ, 4096);
    // Fill the pipe: the program's very first line finds it full.
    auto fill = [writer] {
        const int flags = ::fcntl(writer, F_GETFL);
        ::fcntl(writer, F_SETFL, flags | O_NONBLOCK);
        const std::string filler(512, '.');
        while (::write(writer, filler.data(), filler.size()) > 0) {
        }
        ::fcntl(writer, F_SETFL, flags);
    };
    auto drain = [reader](std::chrono::milliseconds for_how_long) {
        std::string text;
        const auto deadline = Clock::now() + for_how_long;
        char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd p{reader, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                const auto n = ::read(reader, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return text;
    };
    fill();

    auto exchange = start_exchange();
    auto& program = start_program(exchange->url(), {}, writer);
    // Connections go on being made and replaced.
    for (std::size_t connection = 0; connection < 3; ++connection) {
        ASSERT_TRUE(exchange->wait_for(
            [&](const Records& r) {
                return r.size() > connection && authenticated_and_subscribed(r[connection]);
            },
            5s));
        exchange->server().close_all();
    }
    ASSERT_TRUE(exchange->wait_for(
        [](const Records& r) { return r.size() >= 4 && authenticated_and_subscribed(r[3]); }, 5s));

    // Once output is read again, one line says what was lost, and no entry is cut.
    auto text = drain(300ms);
    exchange->server().close_all();
    text += drain(1500ms);
    EXPECT_EQ(count(text, "console entries were dropped while standard output was blocked"), 1u)
        << text;
    EXPECT_NE(text.find("is closed with reason: Normally closed by server\033[0m\n"),
              std::string::npos)
        << text;

    // Blocked again: a stop still ends it in time.
    fill();
    exchange->server().close_all();
    std::this_thread::sleep_for(500ms);
    const auto asked = Clock::now();
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_exit(3s), exited(0));
    EXPECT_LE(Clock::now() - asked, 1500ms);
    ::close(reader);
    ::close(writer);
}

TEST_F(Program, AReaderThatGoesAwayStopsNothing)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    auto exchange = start_exchange();
    auto& program = start_program(exchange->url(), {}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    // Read the first line, then go away, as `head -n 1` does.
    std::string first;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        first += c;
    EXPECT_NE(first.find("is opened"), std::string::npos) << first;
    ::close(pipe_fds[0]);

    exchange->server().close_all();
    // Still connected and pinging afterwards.
    ASSERT_TRUE(
        exchange->wait_for([](const Records& r) { return r.size() >= 2 && r[1].pings >= 1; }, 12s));
    EXPECT_FALSE(program.wait_exit(0ms).has_value());
}

namespace {

// Tasks of the user `uid` (a shell and `count` sleeps) that stay until the object goes: with
// them, a process of that user under a process limit of `count` can start no thread.
class TaskHog {
public:
    TaskHog(int uid, int count)
        : shell_("/usr/bin/setpriv", {}, {},
                 {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                  "--clear-groups", "/bin/sh", "-c",
                  "trap 'kill $pids; wait; exit 0' TERM; i=0; while [ $i -lt $0 ]; do "
                  "sleep 60 & pids=\"$pids $!\"; i=$((i + 1)); done; echo ready; wait",
                  std::to_string(count)})
    {}
    ~TaskHog() { release(); }

    bool ready() const { return shell_.first_line(5s) == "ready"; }
    // Ends the sleeps and the shell, which reaps them first.
    void release()
    {
        shell_.signal(SIGTERM);
        shell_.wait_exit(5s);
    }

private:
    ChildProcess shell_;
};

} // namespace

// The program runs as a user of its own under a process limit of 16 (like the unit's TasksMax);
// once it is connected, other processes of that user take the rest, so that its next attempts
// cannot start their I/O thread. Each then fails with one error block and backs off; a stop is
// prompt, and once those processes are gone the next attempt connects. Root ignores the limit,
// so the test needs root to run the program as another user.
TEST_F(Program, AnAttemptWhoseThreadCannotStartFailsAndTheNextConnectsOnceThreadsStartAgain)
{
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    constexpr int LIMIT = 16;
    // A user that no other process has, so that only the test's processes count.
    const int uid = 40000 + ::getpid() % 20000;
    // The CA certificate where that user may read it.
    nuvrel::testing::TemporaryDirectory folder("thread-limit");
    std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    const auto ca = folder.file("ca.pem");
    std::filesystem::copy_file(ca_file(), ca);
    std::filesystem::permissions(ca, std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);

    const std::string failed = "Could not start the I/O thread: Resource temporarily unavailable";
    for (const bool lifted : {false, true}) {
        auto exchange = start_exchange();
        auto environment = settings(exchange->url());
        environment["SSL_CERT_FILE"] = ca;
#ifdef PROGRAM_SANITIZE_ADDRESS
        // LeakSanitizer's check at exit starts a thread, which cannot start while limited.
        if (const char* options = std::getenv("ASAN_OPTIONS"); !lifted)
            environment["ASAN_OPTIONS"] = std::string(options ? options : "") + ":detect_leaks=0";
#endif
        programs.push_back(std::make_unique<ChildProcess>(
            "/usr/bin/prlimit", environment, nuvrel::testing::PROGRAM_VARIABLES,
            std::vector<std::string>{"--nproc=" + std::to_string(LIMIT), "/usr/bin/setpriv",
                                     "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid), "--clear-groups",
                                     BITMEX_KEEPALIVE}));
        auto& program = *programs.back();
        ASSERT_TRUE(exchange->wait_for(
            [](const Records& r) { return r.size() == 1 && authenticated_and_subscribed(r[0]); },
            5s))
            << program.output();

        TaskHog hog(uid, LIMIT);
        ASSERT_TRUE(hog.ready());
        exchange->server().close_all();
        // Its reason is word-wrapped after "I/O thread:".
        ASSERT_TRUE(
            wait_output(program, "closed with reason: Could not start the I/O thread", 2, 10s))
            << program.output();
        auto out = program.output();
        const auto blocks = count(out, BANNER + "ERROR nuvrel::ipn::WebSocketClient::connect() ");
        EXPECT_GE(blocks, 2u) << out;
        EXPECT_EQ(count(out, "  \033[0m" + failed + "\033[0m\n"), blocks) << out;
        EXPECT_NE(out.find("(2 failed attempts in a row)"), std::string::npos) << out;
        EXPECT_EQ(exchange->records().size(), 1u);

        if (lifted) {
            hog.release();
            ASSERT_TRUE(exchange->wait_for(
                [](const Records& r) {
                    return r.size() == 2 && authenticated_and_subscribed(r[1]);
                },
                10s))
                << program.output();
        }
        const auto signalled = Clock::now();
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait_exit(3s), exited(0)) << program.output() << program.errors();
        EXPECT_LE(Clock::now() - signalled, 1500ms) << (lifted ? "lifted" : "limited");
        out = program.output();
        EXPECT_EQ(count(out, "UNHANDLED EXCEPTION"), 0u) << out;
    }
}
