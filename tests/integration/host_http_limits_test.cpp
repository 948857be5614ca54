// The host's HTTP front server on loopback at its limits: every worker taken, a blocked handler,
// the connection limit and the slots held without progress, the budget of body bytes, a second
// server on the same port, and the warning about an address reachable from the network.
#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpClientsFixture.h"
#include "http/RawHttpClient.h"
#include "kvz/Common.h"

namespace {

using namespace std::chrono_literals;
using kvz::host::HttpServerSettings;
using kvz::test_support::HttpClientsTest;
using kvz::test_support::kHost;
using kvz::test_support::RawHttpClient;
using Clock = std::chrono::steady_clock;
using Request = Poco::Net::HTTPServerRequest;
using Response = Poco::Net::HTTPServerResponse;
using Params = kvz::WebApiBasic::RouteParams;

// Catches requests queued without bound while every worker is taken, instead of being answered
// 503 at once; and a queued request lost once a worker is free again.
TEST_F(HttpClientsTest, AnswersBusyWhenEveryWorkerIsTakenAndTheQueueFull) {
    HttpServerSettings settings;
    settings.workers = 1;
    settings.workerQueueBound = 1;
    settings.workerSpin = std::chrono::microseconds(0);
    // The queue's bound alone: no request here waits past its start bound.
    settings.startBound = std::chrono::minutes(1);
    startServer(settings);
    RawHttpClient first(port);
    first.post("/gate");
    ASSERT_TRUE(waitForGate(1));
    std::vector<std::unique_ptr<RawHttpClient>> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(std::make_unique<RawHttpClient>(port));
        others.back()->post("/ok");
    }
    int busy = 0;
    for (auto& client : others) {
        const auto answer = client->next(2s);
        if (answer) {
            EXPECT_EQ(503, answer->status);
            ++busy;
        }
    }
    EXPECT_EQ(4, busy);
    openGate();
    const auto through = first.next();
    ASSERT_TRUE(through);
    EXPECT_EQ("through", through->body);
    int late = 0;
    for (auto& client : others) {
        const auto answer = client->next(100ms);
        late += answer && answer->status == 200 ? 1 : 0;
    }
    EXPECT_EQ(1, late);
}

// Catches more routes running at once than there are workers (the I/O threads run routes in a
// worker's place), and a request left waiting while a worker leads a loop whose own thread is free.
TEST_F(HttpClientsTest, RunsNoMoreRoutesAtOnceThanThereAreWorkers) {
    struct Case {
        std::size_t ioThreads;
        std::size_t workers;
    };
    for (const Case c : {Case{2, 3}, Case{2, 1}, Case{1, 2}}) {
        SCOPED_TRACE(std::to_string(c.ioThreads) + " I/O threads, " + std::to_string(c.workers) +
                     " workers");
        HttpServerSettings settings;
        settings.ioThreads = c.ioThreads;
        settings.workers = c.workers;
        settings.startBound = std::chrono::minutes(1);
        startServer(settings);
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateArrived = 0;
            gateOpen = false;
        }
        std::vector<std::unique_ptr<RawHttpClient>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<RawHttpClient>(port));
            clients.back()->post("/gate");
        }
        ASSERT_TRUE(waitForGate(static_cast<int>(c.workers)));
        std::this_thread::sleep_for(300ms);
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            EXPECT_EQ(static_cast<int>(c.workers), gateArrived);
        }
        openGate();
        for (auto& client : clients) {
            const auto answer = client->next(10s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(200, answer->status);
        }
        server.reset();
    }
}

// Catches a request that waits for a worker without bound while every worker is held (or is
// answered only when one frees up), a 503 without Retry-After or that closes a connection that
// could go on, and a request answered 503 that still runs once a worker is free.
TEST_F(HttpClientsTest, AnswersBusyWhenNoWorkerTakesTheRequestWithinItsStartBound) {
    HttpServerSettings settings;
    settings.workers = 1;
    settings.startBound = 300ms;
    startServer(settings);
    RawHttpClient held(port);
    held.post("/gate");
    ASSERT_TRUE(waitForGate(1));
    RawHttpClient waiting(port);
    const auto sent = Clock::now();
    waiting.post("/echo", "late");
    const auto refused = waiting.next(5s);
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(refused);
    EXPECT_EQ(503, refused->status);
    EXPECT_EQ("2", refused->field("Retry-After"));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    openGate();
    ASSERT_TRUE(held.next());
    waiting.post("/echo", "again");  // the connection goes on after the refusal
    const auto again = waiting.next(5s);
    ASSERT_TRUE(again);
    EXPECT_EQ("again", again->body);
    EXPECT_EQ(std::vector<std::string>{"again"}, echoes());
}

// Catches a status route (health, metrics) that waits behind calls that hold every worker.
TEST_F(HttpClientsTest, StatusRoutesAnswerWhileEveryWorkerIsHeld) {
    routes->apiRegist(
        "/status", [](Request&, Response& r, const Params&) { r.send() << "fine"; },
        kvz::WebApiBasic::RouteKind::status);
    HttpServerSettings settings;
    settings.workers = 2;
    startServer(settings);
    RawHttpClient first(port);
    RawHttpClient second(port);
    first.post("/gate");
    second.post("/gate");
    ASSERT_TRUE(waitForGate(2));
    for (const std::string target : {"/status", "/status?verbose=1"}) {
        RawHttpClient probe(port);
        probe.send("GET " + target + " HTTP/1.1\r\n" + kHost + "\r\n");
        const auto answer = probe.next(3s);
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(200, answer->status);
        EXPECT_EQ("fine", answer->body);
    }
}

// Catches a handler that runs on (and so blocks) the thread that serves other connections.
TEST_F(HttpClientsTest, ABlockedHandlerHoldsUpNoOtherConnection) {
    HttpServerSettings settings;
    settings.ioThreads = 1;
    settings.workers = 2;
    startServer(settings);
    RawHttpClient blocked(port);
    blocked.post("/gate");
    ASSERT_TRUE(waitForGate(1));
    expectNormalCallsSucceed(5);
    openGate();
    ASSERT_TRUE(blocked.next());
}

// Catches a connection limit that is not kept, refuses without a word, or stays closed after
// connections have gone; and a connection given up at the limit while its request is with a
// worker.
TEST_F(HttpClientsTest, RefusesConnectionsOverTheLimitWhileEveryOneIsBusy) {
    HttpServerSettings settings;
    settings.maxConnections = 4;
    startServer(settings);
    std::vector<std::unique_ptr<RawHttpClient>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<RawHttpClient>(port));
        open.back()->post("/gate");
    }
    ASSERT_TRUE(waitForGate(4));
    RawHttpClient refused(port);
    const auto answer = refused.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(503, answer->status);
    EXPECT_EQ(makeJsonDefault(-1, "too many connections"), answer->body);
    EXPECT_EQ(std::to_string(HttpServerSettings::kRetryAfter.count()),
              answer->field("Retry-After"));
    EXPECT_TRUE(refused.closes());
    openGate();
    for (auto& client : open) {
        const auto through = client->next();
        ASSERT_TRUE(through);
        EXPECT_EQ("through", through->body);
    }
    bool served = false;
    for (const Clock::time_point until = Clock::now() + 10s; !served && Clock::now() < until;) {
        RawHttpClient again(port);
        again.post("/ok");
        const auto reply = again.next();
        served = reply && reply->status == 200;
    }
    EXPECT_TRUE(served);
}

struct HeldSlotCase {
    const char* name;
    // What each of the connections that fill every slot sends before it goes silent.
    std::string bytes;
    // The status the one given up for the new client gets (0: closed without an answer).
    int status;
};

void PrintTo(const HeldSlotCase& c, std::ostream* out) {
    *out << c.name;
}

class HeldSlots : public HttpClientsTest, public ::testing::WithParamInterface<HeldSlotCase> {};

// Catches connections that hold their slots without progress keeping a new client out at the
// connection limit, the wrong one of them given up (not the one silent longest), and one given up
// without a word when it had begun a request.
TEST_P(HeldSlots, MakeRoomForANewClient) {
    HttpServerSettings settings;
    settings.maxConnections = 4;
    startServer(settings);
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawHttpClient>(port));
        held.back()->send(GetParam().bytes);
        // Each one is answered or taken in well before the next (a kept-alive connection counts
        // as idle from the I/O thread's next sweep on), so the first is the one silent longest.
        if (GetParam().bytes.find("Expect") != std::string::npos ||
            GetParam().bytes.find("/ok") != std::string::npos) {
            ASSERT_TRUE(held.back()->next());
        }
        std::this_thread::sleep_for(200ms);
    }
    expectNormalCallsSucceed(3);
    if (GetParam().status != 0) {
        const auto answer = held.front()->next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(GetParam().status, answer->status);
        EXPECT_EQ(std::to_string(HttpServerSettings::kRetryAfter.count()),
                  answer->field("Retry-After"));
    }
    EXPECT_TRUE(held.front()->closes());
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_FALSE(held[i]->closes(100ms)) << "connection " << i;
    }
}

const HeldSlotCase kHeldSlots[] = {
    {"ContinuedHeadsWithoutBody",
     "POST /echo HTTP/1.1\r\n" + kHost + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n", 503},
    {"UnfinishedHeads", "POST /echo HTTP/1.1\r\n" + kHost + "X-Unfinished: ", 503},
    {"IdleKeepAlive", "POST /ok HTTP/1.1\r\n" + kHost + "\r\n", 0},
};

INSTANTIATE_TEST_SUITE_P(Clients, HeldSlots, ::testing::ValuesIn(kHeldSlots),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches bodies that come slowly (far above the minimum rate) holding every slot until their
// deadline, so that a new client is refused at the connection limit; the wrong body given up for
// it (not the one that would still need the longest), and the one given up without a word.
TEST_F(HttpClientsTest, SlowBodiesMakeRoomForANewClient) {
    // The body given up is answered and drained; what the trickle still sends may meet a
    // closed connection.
    ::signal(SIGPIPE, SIG_IGN);
    HttpServerSettings settings;
    settings.maxConnections = 4;
    startServer(settings);
    // Bytes per round for each body: the third comes slowest, and still above the minimum rate.
    const std::size_t perRound[] = {400, 400, 40, 400};
    const std::string head = "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: " +
                             std::to_string(HttpServerSettings::kMaxRequestBody) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawHttpClient>> bodies;
    for (const std::size_t bytes : perRound) {
        bodies.push_back(std::make_unique<RawHttpClient>(port));
        bodies.back()->send(head + std::string(bytes, 'b'));
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (std::size_t i = 0; i < bodies.size(); ++i) {
                try {
                    bodies[i]->send(std::string(perRound[i], 'b'));
                } catch (const Poco::Exception&) {
                    // The one given up; the others go on.
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    // Every body has had some rounds, so each one's rate is known.
    std::this_thread::sleep_for(500ms);
    expectNormalCallsSucceed(3);
    const auto answer = bodies[2]->next();
    trickling = false;
    trickle.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(503, answer->status);
    EXPECT_EQ(std::to_string(HttpServerSettings::kRetryAfter.count()),
              answer->field("Retry-After"));
    EXPECT_TRUE(bodies[2]->closes());
    for (const std::size_t i : {0u, 1u, 3u}) {
        EXPECT_FALSE(bodies[i]->closes(100ms)) << "body " << i;
    }
}

struct NewcomerCase {
    const char* name;
    // What the client sends before the next newcomer connects; the rest of its request after.
    std::string first;
    std::string rest;
};

void PrintTo(const NewcomerCase& c, std::ostream* out) {
    *out << c.name;
}

class NewcomerAmongSlowBodies : public HttpClientsTest,
                                public ::testing::WithParamInterface<NewcomerCase> {};

// Catches a client whose head (or whose body after its head) is still on its way given up for
// the next newcomer while slow bodies hold every other slot: closed without an answer, or
// refused, though a slow body could have made room.
TEST_P(NewcomerAmongSlowBodies, KeepsItsSlotWhileItsRequestIsOnItsWay) {
    ::signal(SIGPIPE, SIG_IGN);
    HttpServerSettings settings;
    settings.maxConnections = 4;
    // Far longer than this test takes: the client has been silent for less throughout.
    settings.stalledBody = 60s;
    startServer(settings);
    const std::string head = "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: " +
                             std::to_string(HttpServerSettings::kMaxRequestBody) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawHttpClient>> bodies;
    for (int i = 0; i < 4; ++i) {
        bodies.push_back(std::make_unique<RawHttpClient>(port));
        bodies.back()->send(head + std::string(400, 'b'));
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (auto& body : bodies) {
                try {
                    body->send(std::string(400, 'b'));
                } catch (const Poco::Exception&) {
                    // One given up; the others go on.
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    RawHttpClient client(port);
    client.send(GetParam().first);
    // The host has taken the client in, and read what it sent, well before the newcomer.
    std::this_thread::sleep_for(300ms);
    RawHttpClient newcomer(port);
    newcomer.post("/echo", "newcomer");
    const auto newcomerAnswer = newcomer.next();
    client.send(GetParam().rest);
    const auto answer = client.next();
    trickling = false;
    trickle.join();
    ASSERT_TRUE(newcomerAnswer);
    EXPECT_EQ(200, newcomerAnswer->status);
    ASSERT_TRUE(answer) << "closed without an answer";
    EXPECT_EQ(200, answer->status);
    EXPECT_EQ("ping", answer->body);
}

const NewcomerCase kNewcomers[] = {
    {"HeadNotYetSent", "", "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: 4\r\n\r\nping"},
    {"BodyNotYetSent", "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: 4\r\n\r\n", "ping"},
};

INSTANTIATE_TEST_SUITE_P(Clients, NewcomerAmongSlowBodies, ::testing::ValuesIn(kNewcomers),
                         [](const auto& info) { return std::string(info.param.name); });

struct BudgetCase {
    const char* name;
    // After how long without a byte a body may be given up for another's.
    std::chrono::milliseconds stalledBody;
    // Whether the stalled body is given up for the new one (else the new one is refused).
    bool stalledGivenUp;
};

void PrintTo(const BudgetCase& c, std::ostream* out) {
    *out << c.name;
}

class BodyBudget : public HttpClientsTest, public ::testing::WithParamInterface<BudgetCase> {};

// Catches bodies that together may take any amount of memory, a body beyond the budget refused
// without Retry-After or left open, a stalled body kept while a live one is refused (or a live one
// given up for another), and a small call refused while large bodies fill the budget.
TEST_P(BodyBudget, RefusesOrGivesUpTheStalledBodyFirst) {
    const BudgetCase& c = GetParam();
    HttpServerSettings settings;
    settings.bodyBudget = 1024 * 1024;
    settings.stalledBody = c.stalledBody;
    startServer(settings);
    const std::string large(900 * 1024, 'l');
    const auto head = [&](std::size_t length) {
        return "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    RawHttpClient stalled(port);
    stalled.send(head(large.size() + 1) + large);
    // Long enough for the short stall time to pass, far from the long one.
    std::this_thread::sleep_for(500ms);
    expectNormalCallsSucceed(1);
    RawHttpClient next(port);
    next.send(head(large.size()) + large);
    const auto answer = next.next();
    ASSERT_TRUE(answer);
    RawHttpClient& refused = c.stalledGivenUp ? stalled : next;
    if (c.stalledGivenUp) {
        EXPECT_EQ(200, answer->status);
        EXPECT_EQ(large.size(), answer->body.size());
        const auto given = stalled.next();
        ASSERT_TRUE(given);
        EXPECT_EQ(503, given->status);
        EXPECT_EQ("2", given->field("Retry-After"));
    } else {
        EXPECT_EQ(503, answer->status);
        EXPECT_EQ("2", answer->field("Retry-After"));
        stalled.send("x");
        const auto through = stalled.next();
        ASSERT_TRUE(through);
        EXPECT_EQ(large.size() + 1, through->body.size());
    }
    EXPECT_TRUE(refused.closes());
    expectNormalCallsSucceed(1);
}

const BudgetCase kBudgets[] = {
    {"StalledBodyGivesWay", 200ms, true},
    {"LiveBodyKeepsItsPlace", 60s, false},
};

INSTANTIATE_TEST_SUITE_P(Bodies, BodyBudget, ::testing::ValuesIn(kBudgets),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a listening socket that shares its port, so a second server also starts and the
// requests are split between the two.
TEST_F(HttpClientsTest, ASecondServerOnThePortFailsToStart) {
    startServer();
    try {
        kvz::host::HttpFrontServer second(routes, kvz::host::Endpoint{"127.0.0.1", port},
                                          capture->logger());
        ADD_FAILURE() << "a second server bound port " << port;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("address already in use"))
            << e.what();
    }
    expectNormalCallsSucceed(1);
}

struct ListenCase {
    const char* name;
    const char* address;
    bool warned;
};

void PrintTo(const ListenCase& c, std::ostream* out) {
    *out << c.name;
}

class ListenAddress : public HttpClientsTest, public ::testing::WithParamInterface<ListenCase> {};

// Catches a server that listens on every interface, or another one reachable from the network,
// without a word, or that warns about a loopback address only this machine can reach.
TEST_P(ListenAddress, WarnsWhenReachableFromTheNetwork) {
    const ListenCase& c = GetParam();
    kvz::host::HttpFrontServer listening(routes, kvz::host::Endpoint{c.address, 0},
                                         capture->logger());
    EXPECT_EQ(c.warned ? 1u : 0u, logLines("reachable from the network"));
    if (c.warned) {
        const std::string port = std::to_string(listening.address().port());
        EXPECT_EQ(1u, logLines(std::string("^Warning http: listening on ") + c.address + ":" +
                               port + ", which is reachable from the network"));
    }
}

const ListenCase kListens[] = {
    {"Loopback", "127.0.0.1", false},
    {"OtherLoopback", "127.0.0.2", false},
    {"EveryInterface", "0.0.0.0", true},
};

INSTANTIATE_TEST_SUITE_P(Addresses, ListenAddress, ::testing::ValuesIn(kListens),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
