// What operators see, with the real tools they use: a Prometheus server
// scraping the built agent and the built seatcap, promtool judging both
// outputs, and headless Chromium showing the agent's dashboard. The portal
// is a stand-in and the pushes are fake ffmpeg_live scripts that print
// FFmpeg's progress lines. Everything listens on 127.0.0.1.
//
// One agent runs through both tests, in order: the first waits for a
// stream's first fault, the second adds a stream and looks at all three.

#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "sync/ffmpeg.hpp"
#include "test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The agent as a fleet runs it: TLS with a certificate of the fleet's own
// CA, every route behind its token.
constexpr const char* kAgent = "https://127.0.0.1:9091";
constexpr const char* kAgentToken = "ops-scrape-token-1";
constexpr const char* kSeatcap = "http://127.0.0.1:8085";
// Quotes, a backslash and markup: escaped in labels, shown as text.
constexpr const char* kSlowName = R"(slow "cam" \ <script>document.title='x'</script>)";

using testutil::eventually;
using testutil::Started;

using testutil::freePort;

// Nothing has to listen on port 1, because the fake pushes never connect. The address serves as
// the stream's identity: /monitor, the station label of the metrics and the dashboard rows are
// looked up by it.
std::string station(const std::string& key) {
  return "rtmp://127.0.0.1:1/live/" + key;
}

platform::http::ClientResponse get(const std::string& url) {
  platform::http::ClientOptions options;
  options.timeout = 5s;
  return platform::http::get(url, options);
}

// The agent's CA, made at the suite's start.
std::string& agentCa = *new std::string;

// What the agent answers at `path`, through its TLS with its token.
platform::http::ClientResponse getAgent(const std::string& path) {
  auto r = testutil::curl({"--cacert", agentCa, "-H",
                           std::string("Authorization: Bearer ") + kAgentToken, "-w",
                           "\n%{http_code}", std::string(kAgent) + path});
  platform::http::ClientResponse out;
  auto nl = r.out.rfind('\n');
  if (!r.ok() || nl == std::string::npos) {
    out.error = r.describe() + " " + r.out;
    return out;
  }
  out.status = std::stol(r.out.substr(nl + 1));
  out.body = r.out.substr(0, nl);
  return out;
}

json::value getJson(const std::string& url) {
  auto r =
      url.starts_with(kAgent) ? getAgent(url.substr(std::string_view(kAgent).size())) : get(url);
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  return ec ? json::value() : v;
}

std::string urlEncode(const std::string& s) {
  std::string out;
  // The loop variable is unsigned because isalnum must not be given a negative value, and because
  // a byte such as 0xC3 has to print as two hex digits. A brace in a PromQL selector becomes %7B,
  // which with the terminating zero fills the four bytes of buf.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Entry of /monitor under a station address, or null.
json::value monitorOf(const std::string& stationUrl) {
  auto v = getJson(std::string(kAgent) + "/monitor");
  if (!v.is_array()) return nullptr;
  for (const auto& m : v.as_array())
    if (m.as_object().at("stationUrl") == stationUrl.c_str()) return m;
  return nullptr;
}

// A missing monitor gives -1, below the values the tests wait for, so errCount >= 1 stays false
// until the monitor exists. In a monitor that does exist, a missing key or a value that is not an
// integer throws.
std::int64_t field(const json::value& m, const char* key) {
  return m.is_object() ? m.as_object().at(key).as_int64() : -1;
}

std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

std::string streamJson(int id, const std::string& name, const std::string& key) {
  // Building an object leaves the escaping of kSlowName's quotes and backslash to the serialiser.
  // updateTime is the same in each call, so the second test can list good and slow again without
  // presenting them as changed streams.
  json::object s{{"updateTime", 1},
                 {"id", id},
                 {"status", 1},
                 {"name", name},
                 {"source", "rtmp://127.0.0.1:1/src/" + key},
                 {"stationUrl", station(key)}};
  return json::serialize(s);
}

class Operators : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline Started portal, agent, seatcap, prometheus;
  static inline int prometheusPort = 0;
  // The SRS API seatcap lists its players from: one vhost, no players, so
  // the listing adds nobody to the callbacks' table.
  static inline testutil::LocalServer* srs = nullptr;
  static inline testutil::TestCa* ca = nullptr;

  static void setList(const std::vector<std::string>& streams) {
    std::string data;
    for (const auto& s : streams) data += (data.empty() ? "" : ",") + s;
    // The list is written under another name and renamed into place, so the portal reads either
    // the old list or the new one, never a part.
    testutil::writeFile(dir / "list.json.tmp",
                        R"({"errorCode":0,"desc":"","data":[)" + data + "]}");
    fs::rename(dir / "list.json.tmp", dir / "list.json");
  }

  static void SetUpTestSuite() {
    dir = fs::temp_directory_path() / ("tavro-operators-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "prometheus");

    // The fake push follows its source's name: a slow one reports a third of
    // the frame rate and half the speed that the health rules ask for.
    testutil::writeFile(dir / "ffmpeg_live", R"(#!/bin/sh
case "$*" in *src/slow*) fps=5 speed=0.50 ;; *) fps=25 speed=1.00 ;; esac
i=0
while :; do
  i=$((i + 1))
  echo "frame=$i fps=$fps q=-1.0 size=1kB time=00:00:01.00 bitrate=1.0kbits/s speed=${speed}x"
  sleep 0.2
done
)");
    fs::permissions(dir / "ffmpeg_live", fs::perms::owner_all, fs::perm_options::add);
    fs::create_symlink(std::string(TAVRO_BINARY_DIR) + "/bin/tavro", dir / "tavro");
    ca = new testutil::TestCa();
    ca->issue("agent");
    agentCa = ca->ca();
    testutil::writeFile(dir / "tavro-api-token", std::string(kAgentToken) + "\n");

    setList({streamJson(1, "good", "good"), streamJson(2, kSlowName, "slow")});
    portal.start({"python3", std::string(TAVRO_SOURCE_DIR) + "/tests/e2e/push_portal.py",
                  dir / "list.json", dir / "portal.port"},
                 dir / "portal.out");
    ASSERT_TRUE(eventually([] { return fs::exists(dir / "portal.port"); }, 10s));
    testutil::writeFile(dir / "config.json",
                        R"({"host":"ops-node","portalApi":"http://127.0.0.1:)" +
                            testutil::readFile(dir / "portal.port") +
                            R"(","tgEnable":0,"tgToken":"1:ops","tgChatID":"-1","logLevel":1,)"
                            R"("signSecret":"opsSecret0123",)"
                            R"("restartBackoffMaxSec":120,"apiToken":")" +
                            kAgentToken + R"(","httpTlsCert":")" + ca->cert("agent") +
                            R"(","httpTlsKey":")" + ca->key("agent") + R"("})");
    agent.start({dir / "tavro"}, dir / "agent.out");

    srs = new testutil::LocalServer();
    srs->server().handle("/api/v1/vhosts/", [](const auto&, auto& res) {
      res.set("Content-Type", "application/json");
      res.body() = testutil::readFile(std::string(TAVRO_SOURCE_DIR) +
                                      "/tests/seatcap/srs-api/api-vhosts.json");
    });
    srs->server().handle("/api/v1/clients/", [](const auto&, auto& res) {
      res.set("Content-Type", "application/json");
      res.body() = R"({"code":0,"server":"vid-b81284j","clients":[]})";
    });
    srs->start();
    testutil::writeFile(dir / "seatcap.yaml",
                        "max_clients_per_stream: 2\nsrs_api: \"" + srs->base() + "\"\n");
    seatcap.start({"/bin/sh", "-c",
                   "SEATCAP_CONFIG='" + (dir / "seatcap.yaml").string() + "' exec '" +
                       TAVRO_BINARY_DIR + "/bin/seatcap'"},
                  dir / "seatcap.out");
    // With srs_api it answers once its first listing is in; the first test
    // calls it at once.
    ASSERT_TRUE(
        eventually([] { return get(std::string(kSeatcap) + "/metrics").status == 200; }, 30s))
        << testutil::readFile(dir / "seatcap.out");

    prometheusPort = freePort();
    testutil::writeFile(dir / "prometheus.yml", R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tavro
    scheme: https
    tls_config: {ca_file: ")" + agentCa + R"("}
    authorization: {credentials_file: ")" + (dir / "tavro-api-token").string() +
                                                    R"("}
    static_configs: [{targets: ["127.0.0.1:9091"]}]
  - job_name: seatcap
    static_configs: [{targets: ["127.0.0.1:8085"]}]
)");
    prometheus.start({"prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (dir / "prometheus").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                     dir / "prometheus.out");
    ASSERT_TRUE(eventually([] { return get(promBase() + "/-/ready").status == 200; }, 30s))
        << testutil::readFile(dir / "prometheus.out");
  }

  // The agent's log followers would outlive it: they are ended by their
  // pids right after it.
  static void stopAgent() {
    if (agent.pid <= 0) return;
    std::vector<pid_t> followers;
    // The children must be listed while the agent lives: once it is gone they get another parent,
    // and pgrep -P with the old pid finds nothing.
    auto children = platform::process::run({"pgrep", "-P", std::to_string(agent.pid)});
    std::stringstream ss(children.out);
    for (pid_t p; ss >> p;) followers.push_back(p);
    agent.stop();
    for (pid_t p : followers) ::kill(p, SIGKILL);
  }

  static void TearDownTestSuite() {
    stopAgent();
    // The pushes are detached; a pass cut short may have started one just now.
    for (int sweep = 0; sweep < 2; ++sweep) {
      if (auto all = tavro::sync::allPushing())
        for (const auto& p : *all)
          if (p.content.find((dir / "ffmpeg_live").string()) != std::string::npos)
            ::kill(std::stoi(p.pid), SIGKILL);
      std::this_thread::sleep_for(300ms);
    }
    prometheus.stop();
    seatcap.stop();
    delete ca;
    ca = nullptr;
    delete srs;
    srs = nullptr;
    portal.stop();
    if (!::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(dir);
  }

  static std::string promBase() { return "http://127.0.0.1:" + std::to_string(prometheusPort); }

  // The value of the single series that `query` selects, or nullopt.
  static std::optional<double> query(const std::string& q) {
    auto v = getJson(promBase() + "/api/v1/query?query=" + urlEncode(q));
    if (!v.is_object() || v.at("status") != "success") return std::nullopt;
    const auto& result = v.at("data").at("result").as_array();
    // No series and several series both give nullopt, so a query has to narrow down to one, by its
    // labels or with an aggregate such as sum or count.
    if (result.size() != 1) return std::nullopt;
    // Prometheus sends a sample as a pair of time and value, with the value as a string, so
    // element 1 is parsed: [12.5, "25"] gives 25.
    return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
  }

  // How many series `q` answers with; -1 when Prometheus refuses it.
  static int seriesCount(const std::string& q) {
    auto v = getJson(promBase() + "/api/v1/query?query=" + urlEncode(q));
    if (!v.is_object() || v.at("status") != "success") return -1;
    return static_cast<int>(v.at("data").at("result").as_array().size());
  }

  // Waits until `q` has exactly `want`; returns what it had last.
  static std::optional<double> queryUntil(const std::string& q, double want) {
    std::optional<double> last;
    // An empty optional never equals a number, so a series that does not exist yet just prolongs
    // the wait. On timeout the last reading is returned, and the caller's EXPECT_EQ shows it
    // beside the wanted value.
    eventually([&] { return (last = query(q)) == want; }, 20s);
    return last;
  }

  static void promtoolAccepts(const std::string& url) {
    auto r =
        url.starts_with(kAgent) ? getAgent(url.substr(std::string_view(kAgent).size())) : get(url);
    ASSERT_EQ(r.status, 200) << url;
    EXPECT_EQ(testutil::promtoolComplaint(r.body), "") << url;
  }
};

TEST_F(Operators, PrometheusScrapesBothDaemons) {
  // Three viewers of one stream against a cap of two.
  platform::http::ClientOptions options;
  options.timeout = 5s;
  std::vector<long> statuses;
  for (const char* client : {"a", "b", "c"}) {
    std::string body = R"({"action":"on_play","client_id":")" + std::string(client) +
                       R"(","vhost":"v","app":"live","stream":"s"})";
    statuses.push_back(platform::http::post(std::string(kSeatcap) + "/api/v1/on_start",
                                            "application/json", body, options)
                           .status);
  }
  // The cap in seatcap.yaml is 2 and the three starts name the same vhost, app and stream, so a
  // and b fill it and c gets 403. The counters below repeat the result as 2 admitted and 1
  // refused.
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 403}));

  // The slow stream fails its frame-rate and speed rules once its grace is over.
  ASSERT_TRUE(eventually([] { return field(monitorOf(station("slow")), "errCount") >= 1; }, 90s))
      << testutil::readFile(dir / "agent.out");
  ASSERT_EQ(field(monitorOf(station("slow")), "errCount"), 1);
  const std::string slow = R"({station=")" + station("slow") + R"("})";
  EXPECT_EQ(queryUntil("tavro_stream_faults_total" + slow, 1), 1);
  EXPECT_EQ(queryUntil("tavro_stream_status" + slow, 4), 4);
  // Inside a PromQL string the quotes and the backslash of the name are escaped, so this selects
  // the raw kSlowName. count gives 1 for one matching series, whatever its status value is.
  EXPECT_EQ(queryUntil(R"(count(tavro_stream_status{name=")" +
                           std::string(R"(slow \"cam\" \\ <script>document.title='x'</script>)") +
                           R"("}))",
                       1),
            1);
  EXPECT_EQ(queryUntil(R"(tavro_pushes_killed_total{reason="health_rule_1"})", 1), 1);
  EXPECT_EQ(queryUntil(R"(tavro_health_rule_failures_total{rule="2"})", 1), 1);
  EXPECT_EQ(queryUntil(R"(tavro_stream_status{station=")" + station("good") + R"("})", 1), 1);
  EXPECT_EQ(queryUntil(R"(tavro_stream_fps{station=")" + station("good") + R"("})", 25), 25);
  EXPECT_EQ(queryUntil("tavro_desired_streams", 2), 2);
  // The poll counter keeps growing, so there is no fixed figure to wait for; the bool comparison
  // yields 1 as soon as one poll has succeeded.
  EXPECT_EQ(queryUntil(R"(tavro_portal_polls_total{result="ok"} > bool 0)", 1), 1);
  EXPECT_EQ(queryUntil(R"(tavro_build_info{version="0.0.5"})", 1), 1);

  EXPECT_EQ(queryUntil(R"(seatcap_starts_total{result="admitted"})", 2), 2);
  EXPECT_EQ(queryUntil(R"(seatcap_starts_total{result="refused"})", 1), 1);
  // The two admitted clients have expired by now; Prometheus saw them.
  EXPECT_EQ(queryUntil("max_over_time(seatcap_clients[5m])", 2), 2);
  EXPECT_EQ(queryUntil("sum(up)", 2), 2);

  promtoolAccepts(std::string(kAgent) + "/metrics");
  promtoolAccepts(std::string(kSeatcap) + "/metrics");
}

// Every query of the shipped Grafana dashboard, with its variables as an
// operator who picks "All" gets them, answers with data from both daemons.
TEST_F(Operators, GrafanaDashboardQueriesAnswer) {
  auto dashboard = json::parse(testutil::readFile(std::string(TAVRO_SOURCE_DIR) +
                                                  "/packaging/grafana-dashboard.json"))
                       .as_object();
  // Importable as it is: no data source of this installation is named.
  ASSERT_TRUE(dashboard.contains("uid"));
  ASSERT_EQ(dashboard.at("templating").at("list").as_array()[0].at("type"), "datasource");
  std::vector<std::pair<std::string, std::string>> queries;  // panel title, expression
  auto substitute = [](std::string e) {
    for (auto [from, to] : {std::pair{"$__rate_interval", "1m"}, std::pair{"$__range", "5m"},
                            std::pair{"$node", ".*"}, std::pair{"$hook", ".*"}})
      for (auto at = e.find(from); at != std::string::npos; at = e.find(from))
        e.replace(at, std::string(from).size(), to);
    return e;
  };
  for (const auto& p : dashboard.at("panels").as_array()) {
    if (p.at("type") == "row") continue;
    EXPECT_EQ(p.at("datasource").at("uid"), "${datasource}") << p.at("title");
    ASSERT_FALSE(p.at("targets").as_array().empty()) << p.at("title");
    for (const auto& t : p.at("targets").as_array())
      queries.emplace_back(text(p.at("title")), substitute(text(t.at("expr"))));
  }
  // The per-stream panels show streams with a viewer: one kept present by
  // a repeat start every 5 s, well within the 20-s rule.
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    platform::http::ClientOptions options;
    options.timeout = 5s;
    const std::string body =
        R"({"action":"on_play","client_id":"d","vhost":"v","app":"live","stream":"panel"})";
    while (!done) {
      platform::http::post(std::string(kSeatcap) + "/api/v1/on_start", "application/json", body,
                           options);
      for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (const auto& [title, q] : queries) {
    int n = -1;
    EXPECT_TRUE(eventually([&] { return (n = seriesCount(q)) > 0; }, 30s))
        << title << ": " << q << " gave " << n << " series";
  }
  done = true;
  viewer.join();
}

// A WebDriver session of headless Chromium through chromedriver.
class Browser {
 public:
  void start() {
    port_ = freePort();
    driver_.start({"chromedriver", "--port=" + std::to_string(port_)}, dir_ / "chromedriver.out");
    ASSERT_TRUE(eventually([&] { return get(base() + "/status").status == 200; }, 20s));
    json::array args{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     // The agent's certificate is of the test's own CA.
                     "--ignore-certificate-errors", "--window-size=1280,720",
                     "--user-data-dir=" + (dir_ / "chromium-profile").string()};
    json::object caps{
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
    auto v = call("/session", caps);
    ASSERT_TRUE(v.is_object() && v.as_object().contains("sessionId")) << json::serialize(v);
    session_ = std::string(v.at("sessionId").as_string());
  }
  ~Browser() {
    if (!session_.empty())
      platform::process::run(
          {"curl", "-s", "-m", "10", "-X", "DELETE", base() + "/session/" + session_});
    driver_.stop();
  }
  void setDir(const fs::path& d) { dir_ = d; }

  void open(const std::string& url) { call(path("/url"), json::object{{"url", url}}); }

  // The text is run as a function body, so it needs its own return. A script that throws gives the
  // driver's error object instead of the expected value.
  json::value script(const std::string& body) {
    return call(path("/execute/sync"), json::object{{"script", body}, {"args", json::array{}}});
  }

  void type(const std::string& css, const std::string& text) {
    auto el = call(path("/element"), json::object{{"using", "css selector"}, {"value", css}});
    // An element reference is an object with a single entry whose key is a fixed WebDriver
    // identifier, so its value is taken without naming the key.
    std::string id(el.as_object().begin()->value().as_string());
    // Sending keys adds to the text already in the box, so the previous filter is cleared first.
    call(path("/element/" + id + "/clear"), json::object{});
    call(path("/element/" + id + "/value"), json::object{{"text", text}});
  }

  std::string screenshot() {
    auto r = get(base() + path("/screenshot"));
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    if (ec) return "";
    std::string b64(v.at("value").as_string());
    // decoded_size is an upper bound that ignores padding: 8 characters ending in two equals signs
    // reserve 6 bytes but decode to 4. The resize to n cuts the unused end.
    std::string png(boost::beast::detail::base64::decoded_size(b64.size()), '\0');
    auto [n, used] = boost::beast::detail::base64::decode(png.data(), b64.data(), b64.size());
    (void)used;
    png.resize(n);
    return png;
  }

 private:
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string path(const std::string& p) const { return "/session/" + session_ + p; }
  json::value call(const std::string& p, const json::value& body) {
    platform::http::ClientOptions options;
    options.timeout = 60s;
    auto r = platform::http::post(base() + p, "application/json", json::serialize(body), options);
    boost::system::error_code ec;
    auto v = json::parse(r.body, ec);
    if (ec || !v.is_object()) return nullptr;
    // Unwraps the value member that WebDriver puts around results and errors alike, so callers
    // have to look at the shape of what they get.
    return v.at("value");
  }

  fs::path dir_;
  Started driver_;
  int port_ = 0;
  std::string session_;
};

// Each row of the table: station, name, state word, fps, hidden.
constexpr const char* kRowsScript = R"(
  return Array.from(document.querySelectorAll('#streams tbody tr')).map(tr => ({
    station: tr.dataset.station,
    name: tr.querySelector('.name').textContent,
    state: tr.querySelector('.state').textContent,
    fps: tr.querySelector('.fps').textContent,
    backoff: tr.querySelector('.backoff').textContent,
    hidden: tr.hidden,
  }));)";

TEST_F(Operators, DashboardShowsTheStreams) {
  Browser browser;
  browser.setDir(dir);
  ASSERT_NO_FATAL_FAILURE(browser.start());
  // Opened with the token, the page asks with it.
  browser.open(std::string(kAgent) + "/dashboard?token=" + kAgentToken);

  // A third stream, seen by the page before its grace ends: added once the
  // page is open, as a browser's start may take longer than the grace.
  setList({streamJson(1, "good", "good"), streamJson(2, kSlowName, "slow"),
           streamJson(3, "fresh", "fresh")});
  ASSERT_TRUE(eventually([] { return field(monitorOf(station("fresh")), "status") == 3; }, 30s));

  std::map<std::string, json::object> rows;
  auto readRows = [&] {
    rows.clear();
    auto v = browser.script(kRowsScript);
    if (!v.is_array()) return false;
    for (const auto& r : v.as_array())
      rows[std::string(r.at("station").as_string())] = r.as_object();
    return rows.size() == 3 && text(rows[station("good")].at("fps")) == "25.0";
  };
  ASSERT_TRUE(eventually(readRows, 20s)) << rows.size();
  EXPECT_EQ(text(rows[station("good")].at("state")), "healthy");
  EXPECT_EQ(text(rows[station("slow")].at("state")), "faulted");
  EXPECT_EQ(text(rows[station("fresh")].at("state")), "not judged yet");
  // Markup in a name is shown as the text it is, and never runs.
  EXPECT_EQ(text(rows[station("slow")].at("name")), kSlowName);
  EXPECT_EQ(text(browser.script("return document.querySelectorAll('tbody script').length;")), "0");
  EXPECT_EQ(text(browser.script("return document.title;")), "tavro dashboard");
  // Ten node figures and one per alert destination (Telegram is set up).
  EXPECT_EQ(text(browser.script("return document.querySelectorAll('#node .figure').length;")),
            "11");
  EXPECT_EQ(text(browser.script(
                "return document.querySelector('#node .figure[data-figure=\"Alerts to telegram "
                "sent / given up / refused\"] .value').textContent;")),
            "0 / 0 / 0");

  // The slow stream faults again within a minute of each restart: it waits
  // before the next one (10 s, then 20, ...), and the page says so.
  EXPECT_EQ(text(rows[station("good")].at("backoff")), "–");
  std::string delay;
  EXPECT_TRUE(eventually(
      [&] {
        if (!readRows()) return false;
        delay = text(rows[station("slow")].at("backoff"));
        return delay.ends_with(" s") && std::stoi(delay) >= 10;
      },
      120s))
      << delay << "\n"
      << testutil::readFile(dir / "agent.out");
  std::string png = browser.screenshot();
  EXPECT_EQ(png.substr(0, 4), "\x89PNG");
  std::ofstream(std::string(TAVRO_BINARY_DIR) + "/dashboard.png", std::ios::binary) << png;

  // The filter box follows /stream?query=: names, then addresses after "vexa_".
  struct Case {
    const char* text;
    std::set<std::string> shown;
  } cases[] = {
      {"good", {station("good")}},
      {"vexa_slow", {station("slow")}},
      {"<script>", {station("slow")}},
      {"nothing like it", {}},
      {"all", {station("good"), station("slow"), station("fresh")}},
      {"", {station("good"), station("slow"), station("fresh")}},
  };
  for (const auto& c : cases) {
    browser.type("#filter", c.text);
    ASSERT_TRUE(readRows()) << c.text;
    std::set<std::string> shown;
    for (const auto& [key, row] : rows)
      if (!row.at("hidden").as_bool()) shown.insert(key);
    EXPECT_EQ(shown, c.shown) << c.text;
  }

  // The agent goes away: the page says so instead of showing old figures as new.
  stopAgent();
  json::value banner;
  EXPECT_TRUE(eventually(
      [&] {
        banner = browser.script("return document.getElementById('down').textContent;");
        return text(banner).find("not answering") != std::string::npos;
      },
      15s))
      << banner;
}

}  // namespace
