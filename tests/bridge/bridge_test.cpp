/*
 * Sends JSON call messages through a registry of bound methods and a dispatcher, and checks the
 * answers that come back. A message is parsed, its name looked up and its arguments checked before
 * the method runs. Answers of ordinary methods come back through the UI queue, while in-place
 * methods and rejections are answered before Handle returns. The simpler tests use a helper that
 * builds a queue and a dispatcher for one message; those about threads or shutdown build their own
 * and hold methods back with promises. A dispatcher is declared after the queue it posts to, so it
 * ends first, and its destructor waits for calls still running.
 */
#include "bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "serial_queue.h"
#include "test_support.h"

namespace orv::bridge {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A record with its own to-JSON, as the owners of InterfaceInfo and the certificate details provide.
struct Record {
  std::string Name;
  std::string Ip;
};
// The page's key names come from here, not from the field names. The ordered type keeps "name"
// before "ip", which the text comparison of answers relies on. A list of pairs that each start
// with a string becomes a JSON object, not an array.
nlohmann::ordered_json ToJson(const Record& r) { return {{"name", r.Name}, {"ip", r.Ip}}; }

// A result whose conversion to JSON can fail. The method itself succeeds, yet the call must be
// answered with the conversion's error.
struct Unencodable {};
std::expected<nlohmann::ordered_json, std::string> ToJson(const Unencodable&) {
  return std::unexpected(std::string("time out of range"));
}

// The controller's shape, enough to bind the same signatures the program binds.
struct FakeNebula {
  // Guards the token, because methods registered with Bind run away from the thread that called
  // Handle.
  std::mutex mutex;
  std::string token = "unchanged";
  // Counted on entry, before the type is looked at, so zero proves that the method was not entered
  // at all.
  std::atomic<int> downloads{0};
  void SetToken(std::string t) {
    std::lock_guard lock(mutex);
    token = std::move(t);
  }
  std::expected<void, std::string> DownloadConfig(std::string type, std::string id) {
    ++downloads;
    // The text carries the second argument, so the answer for ["","d1"] also shows that both
    // arguments arrived in their order.
    if (type.empty()) return std::unexpected("device type " + id + " unknown");
    return {};
  }
  // Returns 0 where Ping returns false, so that the answers show whether numbers and booleans stay
  // apart in the JSON.
  std::int32_t Status() const { return 0; }
  bool Ping(std::string) { return false; }
};

// Each test gets a new fixture, so names bound and tokens stored by one test are not seen by the
// next.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    registry.Bind("service.Nebula.SetToken", nebula, &FakeNebula::SetToken);
    registry.Bind("service.Nebula.DownloadConfig", nebula, &FakeNebula::DownloadConfig);
    // Binds through a const object, which works only because Status is a const method.
    registry.Bind("service.Nebula.Status", std::as_const(nebula), &FakeNebula::Status);
    registry.Bind("service.Nebula.Ping", nebula, &FakeNebula::Ping);
    registry.Bind("service.Nebula.Stop", [] {});
    registry.Bind("main.App.GetInterfaces", []() -> std::expected<std::vector<Record>, std::string> {
      return std::vector<Record>{{"eth0", "192.168.1.2"}, {"wlan0", "10.0.0.7"}};
    });
    // An empty list has to reach the page as [] and not as null.
    registry.Bind("main.App.NoInterfaces",
                  []() -> std::expected<std::vector<Record>, std::string> { return std::vector<Record>{}; });
    registry.Bind("main.App.ListFails",
                  []() -> std::expected<std::vector<Record>, std::string> { return std::unexpected("no list"); });
    registry.Bind("service.Nebula.GetCert", []() -> std::expected<Unencodable, std::string> { return Unencodable{}; });
    // Bytes travel as base64 text. FB FF 00 splits into the six-bit groups 62, 63, 60 and 0,
    // giving "+/8A", so both characters in which the standard alphabet differs from the URL one
    // are covered.
    registry.Bind("test.Bytes", [] { return std::vector<std::uint8_t>{0xfb, 0xff, 0x00}; });
    // The byte FF is not valid UTF-8 and cannot stand in JSON text. The answer carries U+FFFD, the
    // bytes EF BF BD, in its place.
    registry.Bind("test.BadText",
                  []() -> std::expected<void, std::string> { return std::unexpected("bad \xff byte"); });
    registry.Bind("test.Add", [](std::int32_t a, bool negate) { return negate ? -a : a; });
  }

  // One call through a dispatcher and its UI thread; the answer message parsed.
  Json Ask(std::string_view message) {
    // The queue and the promise live outside the inner block, so both outlast the dispatcher and
    // the callback that refers to them.
    SerialQueue ui;
    std::promise<std::string> answer;
    {
      Dispatcher dispatcher(registry, ui.Dispatch());
      dispatcher.Handle(message, [&](std::string a) { answer.set_value(std::move(a)); });
      // Taking the future after Handle loses nothing, even if the answer is already there, since
      // the promise keeps the value.
      auto future = answer.get_future();
      // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
      EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << message;
      return Json::parse(future.get());
    }
  }

  // Declared before the registry, so it is destroyed after the bindings that call into it.
  FakeNebula nebula;
  Registry registry;
};

TEST_F(BridgeTest, ResultsAreEncodedPerTheTable) {
  struct Case {
    std::string call;
    std::string answer;
  } cases[] = {
      {R"({"id":1,"name":"service.Nebula.Status","args":[]})", R"({"id":1,"result":0})"},
      {R"({"id":2,"name":"service.Nebula.Ping","args":["10.1.0.1"]})", R"({"id":2,"result":false})"},
      {R"({"id":3,"name":"service.Nebula.Stop","args":[]})", R"({"id":3,"result":null})"},
      {R"({"id":4,"name":"service.Nebula.DownloadConfig","args":["k1","d1"]})", R"({"id":4,"result":null})"},
      {R"({"id":5,"name":"service.Nebula.DownloadConfig","args":["","d1"]})",
       R"({"id":5,"error":"device type d1 unknown"})"},
      {R"({"id":6,"name":"main.App.GetInterfaces","args":[]})",
       R"({"id":6,"result":[{"name":"eth0","ip":"192.168.1.2"},{"name":"wlan0","ip":"10.0.0.7"}]})"},
      {R"({"id":7,"name":"main.App.NoInterfaces","args":[]})", R"({"id":7,"result":[]})"},
      {R"({"id":8,"name":"main.App.ListFails","args":[]})", R"({"id":8,"error":"no list"})"},
      {R"({"id":9,"name":"service.Nebula.GetCert","args":[]})", R"({"id":9,"error":"time out of range"})"},
      {R"({"id":10,"name":"test.Bytes","args":[]})", R"({"id":10,"result":"+/8A"})"},
      {R"({"id":"s","name":"test.Add","args":[5,true]})", R"({"id":"s","result":-5})"},
      {R"({"id":11,"name":"test.BadText","args":[]})", "{\"id\":11,\"error\":\"bad \xef\xbf\xbd byte\"}"},
      // The plain form of a call without arguments and its near misses, which the parser reads.
      {R"({"id":0,"name":"service.Nebula.Status","args":[]})", R"({"id":0,"result":0})"},
      {R"({"id":12345678901,"name":"service.Nebula.Status","args":[]})", R"({"id":12345678901,"result":0})"},
      {R"({"id":12,"name":"service.Nebula.Stat\u0075s","args":[]})", R"({"id":12,"result":0})"},
      {R"({"id":13, "name":"service.Nebula.Status","args":[]})", R"({"id":13,"result":0})"},
      {R"({"id":14,"name":"service.Nebula.Status","args":[],"args":[1]})",
       R"({"id":14,"error":"error parsing arguments: received 1 arguments to method 'service.Nebula.Status', expected 0"})"},
  };
  for (const auto& c : cases) {
    SerialQueue ui;
    std::promise<std::string> answer;
    Dispatcher dispatcher(registry, ui.Dispatch());
    dispatcher.Handle(c.call, [&](std::string a) { answer.set_value(std::move(a)); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << c.call;
    // Compared as text: key order and number-versus-boolean both matter to the page.
    EXPECT_EQ(future.get(), c.answer) << c.call;
  }
}

TEST_F(BridgeTest, ArgumentCountIsCheckedBeforeTheMethodRuns) {
  auto answer = Ask(R"({"id":1,"name":"service.Nebula.DownloadConfig","args":["kilnpod"]})");
  EXPECT_EQ(answer["error"],
            "error parsing arguments: received 1 arguments to method 'service.Nebula.DownloadConfig', expected 2");
  // The fake counts its calls, so this shows that the mismatch was found before the method ran.
  EXPECT_EQ(nebula.downloads, 0);

  // A null still counts as an argument, so [null] is one too many for a method that takes none.
  answer = Ask(R"({"id":2,"name":"service.Nebula.Status","args":[null]})");
  EXPECT_EQ(answer["error"],
            "error parsing arguments: received 1 arguments to method 'service.Nebula.Status', expected 0");
}

TEST_F(BridgeTest, ArgumentsDecodeNullToEmptyAndRejectWrongKinds) {
  struct Case {
    std::string args;
    std::optional<std::string> token;  // the stored token afterwards when accepted
  } cases[] = {
      {R"(["abc"])", "abc"},        {R"([null])", ""},         {R"([123])", std::nullopt}, {R"([true])", std::nullopt},
      {R"([["a"]])", std::nullopt}, {R"([{}])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Set again for each case, since an accepted one leaves its own token behind and the check
    // after a refusal would then compare with that.
    nebula.token = "unchanged";
    auto answer = Ask(R"({"id":1,"name":"service.Nebula.SetToken","args":)" + c.args + "}");
    if (c.token) {
      EXPECT_TRUE(answer["result"].is_null()) << c.args;
      EXPECT_EQ(nebula.token, *c.token) << c.args;
    } else {
      ASSERT_TRUE(answer["error"].is_string()) << c.args;
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with("error parsing arguments: ")) << answer;
      // The prefix alone is not enough: some reason has to follow it.
      EXPECT_GT(answer["error"].get<std::string>().size(), std::string("error parsing arguments: ").size());
      EXPECT_EQ(nebula.token, "unchanged") << c.args;
    }
  }
}

// The limits are those of a signed 32-bit integer, with one value beyond each end.
// 18446744073709551615 would turn into -1 if it were merely cut to 32 bits. The fraction is not
// rounded, 1 does not pass for true, and two nulls decode to 0 and false.
TEST_F(BridgeTest, IntegerAndBooleanParametersAcceptOnlyTheirKind) {
  struct Case {
    std::string args;
    std::optional<int> result;
  } cases[] = {
      {"[7,false]", 7},
      {"[null,null]", 0},
      {"[-2147483648,false]", -2147483648LL},
      {"[2147483648,false]", {}},
      {"[-2147483649,false]", {}},
      {"[1.5,false]", {}},
      {R"(["7",false])", {}},
      {"[7,1]", {}},
      {"[18446744073709551615,false]", {}},
  };
  for (const auto& c : cases) {
    auto answer = Ask(R"({"id":1,"name":"test.Add","args":)" + c.args + "}");
    if (c.result) {
      EXPECT_EQ(answer["result"], *c.result) << c.args;
    } else {
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with("error parsing arguments: ")) << c.args << answer;
    }
  }
}

// An answer needs an id that is a usable value in a message that parses as a whole. Ids 6 and 7
// look fine, but a raw FF byte and a lone surrogate spoil the entire text, so those messages are
// dropped like the truncated one.
TEST_F(BridgeTest, MalformedMessagesAreAnsweredWhenTheyCarryAnIdAndDroppedOtherwise) {
  struct Case {
    std::string message;
    bool answered;
  } cases[] = {
      {"", false},
      {"not json", false},
      {"[1,2]", false},
      {R"({"name":"service.Nebula.Status","args":[]})", false},
      {R"({"id":null,"name":"service.Nebula.Status"})", false},
      {R"({"id":{},"name":"service.Nebula.Status"})", false},
      {"{\"id\":1,\"name\":\"service.Nebula.Status\",\"args\":[]", false},
      {R"({"id":01,"name":"service.Nebula.Status","args":[]})", false},
      {R"({"id":1,"name":"service.Nebula.Status","args":[]}{})", false},
      {R"({"id":1})", true},
      {R"({"id":2,"name":7,"args":[]})", true},
      {R"({"id":3,"name":"service.Nebula.Status","args":{}})", true},
      {R"({"id":4,"name":"service.Nebula.Nope","args":[]})", true},
      {R"({"id":5,"name":"","args":[]})", true},
      {"{\"id\":6,\"name\":\"service.Nebula.SetToken\",\"args\":[\"\xff\"]}", false},
      {R"({"id":7,"name":"service.Nebula.SetToken","args":["\ud800"]})", false},
  };
  std::vector<std::string> answers;
  {
    SerialQueue ui;  // drains its queue before it ends
    Dispatcher dispatcher(registry, ui.Dispatch());
    // The answered cases are all rejections, which arrive on this thread before Handle returns, so
    // the list needs no lock.
    for (const auto& c : cases) dispatcher.Handle(c.message, [&](std::string a) { answers.push_back(std::move(a)); });
  }
  std::set<std::string> ids;
  for (const auto& a : answers) {
    auto answer = Json::parse(a);
    ids.insert(answer["id"].dump());
    EXPECT_TRUE(answer["error"].is_string()) << a;
  }
  std::set<std::string> expected;
  for (const auto& c : cases)
    if (c.answered) expected.insert(Json::parse(c.message)["id"].dump());
  EXPECT_EQ(ids, expected);
  // The set of ids would hide a message answered twice; comparing the counts does not.
  EXPECT_EQ(answers.size(), expected.size());
}

// A refused message is still answered if its id can be had, as with 33 levels inside the
// arguments. If the nesting sits in the id, or the message is no object, there is no id to answer
// with. Brackets inside a text are not levels, even behind an escaped quote, which does not end
// the text.
TEST_F(BridgeTest, DeeplyNestedMessagesAreRefusedBeforeAnythingRecurses) {
  // The call object and its arguments array are two levels; 32 in all is the most a message may have.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string refused = "malformed call: nested deeper than 32 levels";
  struct Case {
    std::string what;
    std::string message;
    std::optional<std::string> error;  // from the parser; nothing when it takes the message
    bool answered;                     // with the message's id
  } cases[] = {
      {"32 levels", R"({"id":1,"name":"service.Nebula.SetToken","args":[)" + nested(30) + "]}", std::nullopt, true},
      {"33 levels", R"({"id":1,"name":"service.Nebula.SetToken","args":[)" + nested(31) + "]}", refused, true},
      {"10,000 levels", R"({"id":1,"name":"service.Nebula.SetToken","args":[)" + nested(10'000) + "]}", refused, true},
      {"50,000 levels", R"({"id":1,"name":"service.Nebula.SetToken","args":[)" + nested(50'000) + "]}", refused, true},
      {"in another member", R"({"id":1,"name":"service.Nebula.Status","x":)" + nested(50'000) + R"(,"args":[]})",
       refused, true},
      {"objects",
       R"({"id":1,"name":"service.Nebula.SetToken","args":[)" +
           [] {
             // Each round opens one more object as the value of "a", and the closing braces follow
             // after the innermost 1.
             std::string text;
             for (int i = 0; i < 50'000; ++i) text += R"({"a":)";
             return text + "1" + std::string(50'000, '}');
           }() +
           "]}",
       refused, true},
      {"brackets inside a text (one behind an escaped quote)",
       R"({"id":1,"name":"service.Nebula.SetToken","args":[[")" + std::string(50'000, '[') + R"(\"{{{"]]})",
       std::nullopt, true},
      {"in the id", R"({"id":)" + nested(50'000) + R"(,"name":"service.Nebula.Status","args":[]})", refused, false},
      {"the whole message", nested(50'000), refused, false},
  };
  for (const auto& c : cases) {
    // The parser is asked directly first, as it tells a refusal with an id from one without, while
    // the dispatcher merely stays silent for the latter.
    auto parsed = ParseCallMessage(c.message);
    if (c.error) {
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error().error, *c.error) << c.what;
      EXPECT_EQ(parsed.error().id.has_value(), c.answered) << c.what;
    } else {
      ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().error;
    }
    // The windows' transports: the dispatcher answers with the message's id when it has one.
    std::vector<std::string> answers;
    {
      SerialQueue ui;
      Dispatcher dispatcher(registry, ui.Dispatch());
      dispatcher.Handle(c.message, [&](std::string a) { answers.push_back(std::move(a)); });
      // Waits up to ten seconds for running calls to finish. The queue then empties itself as the
      // block ends, so the list is complete when it is read below.
      for (int i = 0; i < 1000 && dispatcher.running() > 0; ++i) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u) << c.what;
    if (!c.answered) continue;
    auto answer = Json::parse(answers[0]);
    EXPECT_EQ(answer["id"], 1) << c.what;
    if (c.error) {
      EXPECT_EQ(answer["error"], *c.error) << c.what;
    } else {
      // A message that passes the depth check fails here all the same, because SetToken wants a
      // text and gets an array. That is why the token is still unchanged at the end.
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with("error parsing arguments: ")) << answer;
    }
  }
  EXPECT_EQ(nebula.token, "unchanged");
}

// The text around the token takes 53 bytes. A token of the full limit therefore makes 1048629
// bytes and is refused, while one 60 bytes shorter makes 1048569 and fits.
TEST_F(BridgeTest, MessagesLargerThanAMegabyteAreRefusedUnread) {
  const std::string large =
      R"({"id":1,"name":"service.Nebula.SetToken","args":[")" + std::string(kMaxCallMessageBytes, 'x') + R"("]})";
  auto parsed = ParseCallMessage(large);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().error, "malformed call: larger than 1048576 bytes");
  const std::string fits =
      R"({"id":1,"name":"service.Nebula.SetToken","args":[")" + std::string(kMaxCallMessageBytes - 60, 'x') + R"("]})";
  ASSERT_LE(fits.size(), kMaxCallMessageBytes);
  auto answer = Ask(fits);
  // The answer is cut for the failure text, so that an unexpectedly large one does not flood the
  // log.
  EXPECT_TRUE(answer["result"].is_null()) << answer.dump().substr(0, 200);
  EXPECT_EQ(nebula.token.size(), kMaxCallMessageBytes - 60);
}

TEST_F(BridgeTest, UnboundNameIsRejectedWithAClearText) {
  auto answer = Ask(R"({"id":1,"name":"service.Nebula.Reboot","args":[]})");
  EXPECT_EQ(answer["error"], "no method named 'service.Nebula.Reboot' is bound");
}

TEST_F(BridgeTest, SlowCallDoesNotHoldUpAFastOne) {
  std::promise<void> release;
  // A shared future can be copied into the bound function, and each call of that function can wait
  // on it.
  auto released = release.get_future().share();
  registry.Bind("test.Slow", [released] {
    // The wait is bounded, so a dispatcher that runs calls one after another makes the test fail
    // instead of hang.
    released.wait_for(10s);
    return std::string("slow");
  });
  SerialQueue ui;
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> bothDone;
  auto deliver = [&](std::string a) {
    std::lock_guard lock(mutex);
    order.push_back(Json::parse(a)["id"].get<std::string>());
    // The slow call is let go only by the first answer. If it held up the fast one, it would run
    // out its ten seconds and answer first, and the order would come out as slow, fast.
    if (order.size() == 1) release.set_value();  // the fast answer arrived while the slow call waits
    if (order.size() == 2) bothDone.set_value();
  };
  Dispatcher dispatcher(registry, ui.Dispatch());
  dispatcher.Handle(R"({"id":"slow","name":"test.Slow","args":[]})", deliver);
  dispatcher.Handle(R"({"id":"fast","name":"service.Nebula.Status","args":[]})", deliver);
  // Longer than the slow call's own ten seconds, so that a wrong order is reported as such and not
  // as a time-out.
  ASSERT_EQ(bothDone.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

// Methods declared in place, and every rejection, are answered on the calling thread (the window's)
// before Handle returns, without a hop through the UI queue; a task's answer comes through the queue.
TEST_F(BridgeTest, InPlaceCallsAndRejectionsAreAnsweredBeforeHandleReturns) {
  std::thread::id ranOn;
  registry.BindInPlace("test.Quick", [&ranOn] {
    ranOn = std::this_thread::get_id();
    return 7;
  });
  std::promise<void> release;
  auto released = release.get_future().share();
  registry.Bind("test.Slow", [released] {
    released.wait_for(10s);
    return 1;
  });
  std::mutex mutex;
  std::vector<std::function<void()>> queued;  // handed to the UI thread, not yet run
  auto queuedCount = [&] {
    std::lock_guard lock(mutex);
    return queued.size();
  };
  Dispatcher dispatcher(registry, [&](std::function<void()> work) {
    std::lock_guard lock(mutex);
    queued.push_back(std::move(work));
  });
  std::vector<std::string> delivered;
  auto deliver = [&](std::string answer) { delivered.push_back(std::move(answer)); };

  struct Case {
    const char* message;
    std::optional<std::string> answer;  // delivered before Handle returns; none: nothing at all
  } cases[] = {
      {R"({"id":1,"name":"test.Quick","args":[]})", R"({"id":1,"result":7})"},
      {R"({"id":2,"name":"test.Quick","args":[1]})",
       R"({"id":2,"error":"error parsing arguments: received 1 arguments to method 'test.Quick', expected 0"})"},
      {R"({"id":3,"name":"test.Nowhere","args":[]})", R"({"id":3,"error":"no method named 'test.Nowhere' is bound"})"},
      {R"({"id":4})", R"({"id":4,"error":"malformed call: the method name must be a string"})"},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Emptied for each case, so the comparison also catches a second answer to the same message.
    delivered.clear();
    dispatcher.Handle(c.message, deliver);
    EXPECT_EQ(delivered, c.answer ? std::vector<std::string>{*c.answer} : std::vector<std::string>{});
  }
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  // Four answers have been delivered by now, and none of them was posted.
  EXPECT_EQ(queuedCount(), 0u);

  delivered.clear();
  dispatcher.Handle(R"({"id":5,"name":"test.Slow","args":[]})", deliver);
  // The method is still held back at this point, so Handle has returned without waiting for it.
  EXPECT_TRUE(delivered.empty());
  release.set_value();
  ASSERT_TRUE(test::Eventually([&] { return queuedCount() == 1; }, 10s));
  // Runs the posted work on this thread, as the window would; only then does the answer reach the
  // callback.
  queued.front()();
  EXPECT_EQ(delivered, std::vector<std::string>{R"({"id":5,"result":1})"});
}

TEST_F(BridgeTest, ThousandConcurrentCallsAreEachAnsweredOnceOnTheUiThread) {
  constexpr int kCalls = 1000;
  // Every call waits until all have started, so they really are in progress together.
  std::mutex startMutex;
  std::condition_variable allStarted;
  int started = 0;
  registry.Bind("test.Echo", [&](std::int32_t n) {
    std::unique_lock lock(startMutex);
    if (++started == kCalls) allStarted.notify_all();
    // Waiting gives up the lock, which lets the other calls come in and count themselves. With
    // fewer than 1000 running at once the count could not be reached before the first ones time
    // out.
    allStarted.wait_for(lock, 60s, [&] { return started == kCalls; });
    return n;
  });
  SerialQueue ui;
  std::mutex mutex;
  std::vector<int> answered(kCalls, 0);
  std::atomic<int> offThread{0}, wrong{0}, total{0};
  std::promise<void> allDone;
  {
    Dispatcher dispatcher(registry, ui.Dispatch());
    for (int i = 0; i < kCalls; ++i) {
      auto message = R"({"id":)" + std::to_string(i) + R"(,"name":"test.Echo","args":[)" + std::to_string(i) + "]}";
      dispatcher.Handle(message, [&](std::string a) {
        // Failures are only counted here and checked on the test's thread once all answers are in.
        if (std::this_thread::get_id() != ui.ThreadId()) ++offThread;
        auto answer = Json::parse(a);
        int id = answer["id"];
        if (answer["result"] != id) ++wrong;
        std::lock_guard lock(mutex);
        ++answered[id];
        // Equality holds for one answer only, so a surplus answer raises the total to 1001 without
        // setting the promise a second time.
        if (++total == kCalls) allDone.set_value();
      });
    }
    ASSERT_EQ(allDone.get_future().wait_for(60s), std::future_status::ready);
  }
  {
    std::lock_guard lock(startMutex);
    EXPECT_EQ(started, kCalls);
  }
  EXPECT_EQ(offThread, 0);
  EXPECT_EQ(wrong, 0);
  std::this_thread::sleep_for(50ms);  // a duplicate would show up by now
  std::lock_guard lock(mutex);
  // Counts the ids answered exactly once; a lost answer leaves 0 and a duplicate 2, and either
  // lowers the result.
  EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), kCalls);
}

TEST_F(BridgeTest, ExceptionsFromAMethodBecomeRejections) {
  // The return type is spelled out because the body returns nothing from which it could be
  // deduced. The exception's own text becomes the error of the call.
  registry.Bind("test.Throws", []() -> int { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(Ask(R"({"id":1,"name":"test.Throws","args":[]})")["error"], "disk on fire");
}

TEST_F(BridgeTest, AnswersAfterTheDispatcherClosedAreDropped) {
  std::promise<void> release;
  auto released = release.get_future().share();
  registry.Bind("test.Slow", [released] { released.wait_for(10s); });
  std::atomic<int> delivered{0};
  std::atomic<int> dispatched{0};
  // Runs posted work at once, so an answer that was still handed over during the shutdown would
  // show in both counters.
  auto dispatch = [&](std::function<void()> work) {
    ++dispatched;
    work();
  };
  // Declared outside the block because it has to run on while the dispatcher's destructor waits.
  std::thread releaser;
  {
    Dispatcher dispatcher(registry, dispatch);
    dispatcher.Handle(R"({"id":1,"name":"test.Slow","args":[]})", [&](std::string) { ++delivered; });
    EXPECT_EQ(dispatcher.running(), 1u);
    // Lets the method go after 100 ms, which gives this thread time to enter the destructor while
    // the call is still running.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      release.set_value();
    });
  }  // the destructor waits for the slow call, whose answer no window is left to take
  releaser.join();
  // Zero here means that the answer was dropped before it was posted, not merely ignored by the
  // callback.
  EXPECT_EQ(dispatched, 0);
  EXPECT_EQ(delivered, 0);
}

// A browser ends a script element at the first "</script", even inside a quoted text. Both the
// bound names and the transport's token go into the script, so each is tried with that sequence.
TEST(PageScript, DefinesEveryBoundNameAndIsSafeInsideAScriptElement) {
  Registry registry;
  registry.Bind("main.App.GetInterfaces", [] { return 0; });
  registry.Bind("service.Nebula.Status", [] { return 0; });
  registry.Bind("service.Nebula.X</script><script>alert(1)</script>", [] { return 0; });
  auto script = PageScript(registry, HttpTransport("tok</script>en"));
  EXPECT_NE(script.find("\"main.App.GetInterfaces\""), std::string::npos);
  EXPECT_NE(script.find("\"service.Nebula.Status\""), std::string::npos);
  // Searched without the closing bracket, as those characters alone already matter to the browser.
  EXPECT_EQ(script.find("</script"), std::string::npos);
}

}  // namespace
}  // namespace orv::bridge
