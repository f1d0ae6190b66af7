// The server API client against a real brenik-server on loopback, and
// against sockets that misbehave.
#include <gtest/gtest.h>

#include <fstream>

#include "protocol/credentials.hpp"
#include "protocol/http_client.hpp"
#include "support/server_fixture.hpp"
#include "support/temp_repo.hpp"

namespace http = brenik::protocol::http_client;
using brenik::json::Value;
using namespace brenik::testing;

namespace {

template <typename F>
std::string agent_code(F&& f) {
  try {
    f();
  } catch (const http::AgentApiError& e) {
    return e.code;
  }
  return "<no refusal>";
}

template <typename F>
std::string error_kind_of(F&& f) {
  try {
    f();
  } catch (const brenik::Error& e) {
    return e.kind();
  } catch (const std::exception& e) {
    return std::string("foreign: ") + e.what();
  }
  return "<no error>";
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(HttpClientUrl, JoinsWithExactlyOneSlash) {
  EXPECT_EQ(http::detail::join_url("http://h:1", "api/v1/x"), "http://h:1/api/v1/x");
  EXPECT_EQ(http::detail::join_url("http://h:1/", "/api/v1/x"), "http://h:1/api/v1/x");
  EXPECT_EQ(http::detail::join_url("http://h:1/base//", "api"), "http://h:1/base/api");
}

TEST(HttpClientUrl, SendsTheKeyInClearOnlyToLoopback) {
  for (const char* ok : {"https://api.example.test", "https://10.1.2.3:8443/x", "http://127.0.0.1:9",
                         "http://127.5.6.7/", "http://localhost:80", "http://LOCALHOST", "http://[::1]:7000"})
    EXPECT_NO_THROW(http::detail::check_url_safe(ok)) << ok;
  for (const char* bad : {"http://example.test", "http://127.0.0.1.evil.test", "http://10.0.0.1", "http://128.0.0.1",
                          "ftp://127.0.0.1", "file:///etc/passwd", "not a url", ""})
    EXPECT_THROW(http::detail::check_url_safe(bad), http::InsecureURLError) << bad;
}

TEST(HttpClientUrl, RefusesPlainHttpBeforeConnecting) {
  // Resolves to loopback would still be refused: the name is what counts.
  EXPECT_EQ(error_kind_of([] { http::resolve_project("k", "http://brenik.example.test", "git@h:o/r", {}); }),
            "InsecureURLError");
  try {
    http::upload_attestations("k", "http://brenik.example.test", 1, {Value::object()});
    FAIL() << "no error";
  } catch (const brenik::RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("plain http"), std::string::npos) << e.what();
  }
}

TEST(HttpClientUrl, ProjectIdsBecomeOnePathSegment) {
  EXPECT_EQ(http::detail::project_segment(Value(42)), "42");
  EXPECT_EQ(http::detail::project_segment(Value("a/b c")), "a%2Fb%20c");
  EXPECT_THROW(http::detail::project_segment(Value("")), brenik::ValueError);
  EXPECT_THROW(http::detail::project_segment(Value()), brenik::ValueError);
}

class HttpClientServer : public ::testing::Test {
protected:
  ServerWorld world;
};

TEST_F(HttpClientServer, ResolveFindsOneProjectForEverySpellingOfARemote) {
  auto first = http::resolve_project(world.key, world.url(), "git@git.example.test:Org/Repo.git", {});
  EXPECT_TRUE(first["created"].get<bool>());
  EXPECT_EQ(first["title"], "Org/Repo");
  for (const char* spelling :
       {"ssh://git@git.example.test/org/repo", "https://git.example.test/org/repo",
        "https://git.example.test/org/repo.git", "https://user:secret@GIT.example.test:443/org/repo/"}) {
    auto again = http::resolve_project(world.key, world.url() + "/", spelling, {});
    EXPECT_EQ(again["projectId"], first["projectId"]) << spelling;
    EXPECT_FALSE(again["created"].get<bool>()) << spelling;
  }
  auto other = http::resolve_project(world.key, world.url(), "git@git.example.test:org/other.git", {});
  EXPECT_NE(other["projectId"], first["projectId"]);
}

TEST_F(HttpClientServer, EveryRefusalArrivesWithItsCode) {
  const std::string url = world.url();
  EXPECT_EQ(agent_code([&] { http::resolve_project("bk_unknown", url, "git@h:o/r", {}); }), http::CODE_KEY_REJECTED);
  auto inactive = server_admin(world.db, {"create-key", "--team", world.team, "--inactive"});
  EXPECT_EQ(agent_code([&] { http::resolve_project(inactive, url, "git@h:o/r", {}); }), http::CODE_ACCOUNT_INACTIVE);
  EXPECT_EQ(agent_code([&] { http::resolve_project(world.key, url, "/local/path/repo", {}); }), http::CODE_BAD_REMOTE);
  EXPECT_EQ(agent_code([&] { http::resolve_project(world.key, url, "git@h:o/r", 999); }), http::CODE_NOT_A_MEMBER);

  auto second_team = server_admin(world.db, {"create-team", "beta", "--project-limit", "0"});
  server_admin(world.db, {"add-member", "--key", world.key, "--team", second_team});
  try {
    http::resolve_project(world.key, url, "git@h:o/r", {});
    FAIL() << "no refusal";
  } catch (const http::AgentApiError& e) {
    EXPECT_EQ(e.code, http::CODE_AMBIGUOUS_TEAM);
    EXPECT_NE(std::string(e.what()).find(world.team), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(second_team), std::string::npos) << e.what();
  }
  EXPECT_EQ(agent_code([&] { http::resolve_project(world.key, url, "git@h:o/r", std::stoll(second_team)); }),
            http::CODE_CAPACITY);

  const auto team = std::stoll(world.team);
  world.project("git@h:o/twice");
  world.project("https://h/o/twice");
  EXPECT_EQ(agent_code([&] { http::resolve_project(world.key, url, "git@h:o/twice", team); }),
            http::CODE_REPO_AMBIGUOUS);

  auto third_team = server_admin(world.db, {"create-team", "gamma"});
  server_admin(world.db, {"create-project", "--team", third_team, "--remote", "git@h:o/theirs"});
  EXPECT_EQ(agent_code([&] { http::resolve_project(world.key, url, "git@h:o/theirs", team); }),
            http::CODE_REPO_CONFLICT);
}

TEST_F(HttpClientServer, ContextResourcesComeWithEntityTags) {
  auto project = world.project("git@h:o/ctx");
  TempDir folder;
  write(folder.path() / "context.json", R"({"systems": ["billing"], "name": "ctx"})");
  write(folder.path() / "system-context.json", R"({"billing": {"owner": "team-a"}})");
  write(folder.path() / "brenikrules.yaml", "constraints:\n  no-eval:\n    description: never eval\n");
  write(folder.path() / "guardrails.json", R"({"rules": [{"ruleType": "guardrail", "name": "g1"}]})");
  write(folder.path() / "specs" / "login.md", "# Login\n");
  write(folder.path() / "docs" / "architecture.md", "# Arch\n");
  write(folder.path() / "skills" / "review.md", "Review carefully.\n");
  write(folder.path() / "custom-docs" / "project" / "style.md", "Tabs.\n");
  write(folder.path() / "memories.json", R"({"memories": [{"text": "remember"}]})");
  server_admin(world.db, {"load-context", "--project", std::to_string(project), folder.path().string()});

  const std::string id = std::to_string(project), url = world.url(), key = world.key;
  auto context = http::fetch_context(id, key, url);
  EXPECT_EQ(context["systems"], Value::array({"billing"}));
  EXPECT_EQ(http::fetch_system_context(id, key, url, {.systems = context["systems"]})["billing"]["owner"], "team-a");

  auto [specs, tag] = http::fetch_all_specs(key, url, id);
  ASSERT_TRUE(specs && tag);
  EXPECT_EQ((*specs)["specs"][0]["domain"], "login");
  EXPECT_EQ((*specs)["canonical_docs"][0]["name"], "architecture");
  auto [unchanged, same_tag] = http::fetch_all_specs(key, url, id, {.etag = tag});
  EXPECT_FALSE(unchanged.has_value());
  EXPECT_EQ(same_tag, tag);

  auto state = http::fetch_declarative_state_detailed(id, key, url, {.etags = Value::object()});
  EXPECT_EQ(state.fetch_statuses["brenikrules"], 200);
  EXPECT_EQ(state.state["brenikrules"]["constraints"]["no-eval"]["description"], "never eval");
  ASSERT_TRUE(state.etags.contains("brenikrules"));
  Value etags = state.etags;
  etags["specs"] = *tag;  // tags of other resources pass through untouched
  auto again = http::fetch_declarative_state_detailed(id, key, url, {.etags = etags});
  EXPECT_EQ(again.fetch_statuses["brenikrules"], 304);
  EXPECT_EQ(again.fetch_statuses["brenikstate"], 304);
  EXPECT_FALSE(again.state.contains("brenikrules"));
  EXPECT_EQ(again.etags, etags);

  EXPECT_EQ(http::fetch_guardrails(id, key, url)["rules"][0]["name"], "g1");
  EXPECT_EQ(http::fetch_skills(id, key, url)["skills"][0]["slug"], "review");
  EXPECT_EQ(http::fetch_custom_docs(id, key, url)["project"][0]["content"], "Tabs.\n");
  EXPECT_EQ(http::fetch_memories(id, key, url)["memories"][0]["text"], "remember");

  // Someone else's project is refused; an unknown one is not found.
  auto outsider_team = server_admin(world.db, {"create-team", "outsiders"});
  auto outsider = server_admin(world.db, {"create-key", "--team", outsider_team});
  EXPECT_EQ(agent_code([&] { http::fetch_context(id, outsider, url); }), http::CODE_NOT_A_MEMBER);
  EXPECT_EQ(error_kind_of([&] { http::fetch_context("424242", key, url); }), "HTTPError");
}

TEST_F(HttpClientServer, UploadCountsNewOrChangedRecordsAndCarriesHeaders) {
  auto project = world.project("git@h:o/up");
  std::vector<Value> batch = {pending_record(1), pending_record(2)};
  auto first = http::upload_attestations(
      world.key, world.url(), project, batch,
      {.extra_headers = std::map<std::string, std::string>{{"X-Agent-Session-Id", "sess-1"}}});
  EXPECT_EQ(first["inserted"], 2);
  EXPECT_EQ(http::upload_attestations(world.key, world.url(), std::to_string(project), batch)["inserted"], 0);
  batch[1]["subject"] = "reworded";
  EXPECT_EQ(http::upload_attestations(world.key, world.url(), project, batch)["inserted"], 1);
  auto stored = world.attestations(project);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["session_id"], "sess-1");
  EXPECT_EQ(stored[1]["record"]["subject"], "reworded");
}

TEST_F(HttpClientServer, UploadFailuresAreRuntimeErrors) {
  auto project = world.project("git@h:o/bad");
  auto upload_error = [&](const std::string& key, const std::vector<Value>& batch) -> std::string {
    try {
      http::upload_attestations(key, world.url(), project, batch);
    } catch (const brenik::RuntimeError& e) {
      return e.what();
    }
    return "<no error>";
  };
  EXPECT_NE(upload_error("bk_nope", {pending_record(1)}).find("upload refused"), std::string::npos);
  // A refusal keeps its code for the advice the caller gives.
  try {
    http::upload_attestations("bk_nope", world.url(), project, {pending_record(1)});
    ADD_FAILURE() << "no error";
  } catch (const http::UploadError& e) {
    EXPECT_EQ(e.code, std::optional<std::string>(http::CODE_KEY_REJECTED));
  }
  Value no_commit = Value::object();
  no_commit["subject"] = "x";
  EXPECT_NE(upload_error(world.key, {no_commit}).find("400"), std::string::npos);
  // Past the server's body limit: refused, never stored.
  std::vector<Value> huge;
  for (int i = 0; i < 9; ++i) huge.push_back(pending_record(i, 8u * 1024u * 1024u));
  EXPECT_NE(upload_error(world.key, huge), "<no error>");
  EXPECT_EQ(world.attestations(project).size(), 0u);
}

TEST_F(HttpClientServer, MalformedBodiesAreRefusedNotCrashed) {
  auto project = world.project("git@h:o/mal");
  for (const char* body : {"{", "[]", "{\"attestations\": 5}", "{\"attestations\": [1, 2]}", "\xff\xfe",
                           "{\"attestations\": [{\"commit\": 7}]}"}) {
    http::detail::Request r;
    r.method = "POST";
    r.url = world.url() + "/api/v1/projects/" + std::to_string(project) + "/attestations";
    r.api_key = world.key;
    r.body = body;
    EXPECT_EQ(http::detail::perform(r).status, 400) << body;
  }
  // The server is still there.
  EXPECT_EQ(http::upload_attestations(world.key, world.url(), project, {pending_record(3)})["inserted"], 1);
}

TEST_F(HttpClientServer, DeepNestingIsRefusedAndTheServerStaysUp) {
  auto project = world.project("git@h:o/deep");
  auto post = [&](const std::string& body) {
    http::detail::Request r;
    r.method = "POST";
    r.url = world.url() + "/api/v1/projects/" + std::to_string(project) + "/attestations";
    r.api_key = world.key;
    r.body = body;
    return http::detail::perform(r);
  };
  auto nested = [](std::size_t levels) {
    return "{\"attestations\": [{\"commit\": \"" + commit_id(1) + "\", \"x\": " + std::string(levels, '[') +
           std::string(levels, ']') + "}]}";
  };
  auto refused = post(nested(100000));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("bad_request"), std::string::npos) << refused.body;
  // Brackets inside strings are text, not nesting.
  Value bracketed = pending_record(2);
  bracketed["text"] = std::string(100000, '[');
  EXPECT_EQ(http::upload_attestations(world.key, world.url(), project, {bracketed})["inserted"], 1);
  // Ordinary depth is stored; the same on the resolve route is refused too.
  EXPECT_EQ(post(nested(200)).status, 200);
  http::detail::Request resolve;
  resolve.method = "POST";
  resolve.url = world.url() + "/api/v1/projects/resolve";
  resolve.api_key = world.key;
  resolve.body = "{\"originRemote\": " + std::string(100000, '[') + "}";
  EXPECT_EQ(http::detail::perform(resolve).status, 400);
  // Still serving, and what it stored reads back.
  EXPECT_EQ(http::upload_attestations(world.key, world.url(), project, {pending_record(3)})["inserted"], 1);
  EXPECT_EQ(world.attestations(project).size(), 3u);
}

TEST(HttpClientServerLimits, ARecordOverTheServersLimitIsRefusedAsTooLarge) {
  ServerWorld world({"--max-record-bytes", "2000"});
  auto project = world.project("git@h:o/limit");
  try {
    http::upload_attestations(world.key, world.url(), project, {pending_record(1), pending_record(2, 4000)});
    ADD_FAILURE() << "no refusal";
  } catch (const http::UploadError& e) {
    EXPECT_EQ(e.status, 413) << e.what();
    EXPECT_NE(e.detail.find(commit_id(2)), std::string::npos) << e.detail;
  }
  EXPECT_EQ(world.attestations(project).size(), 0u);  // nothing of the batch is stored
  EXPECT_EQ(http::upload_attestations(world.key, world.url(), project, {pending_record(1)})["inserted"], 1);
}

TEST(HttpClientFaults, BrokenAnswersHaveTheirOwnKinds) {
  {
    RawServer junk(std::string(RawServer::GARBAGE));
    EXPECT_EQ(error_kind_of([&] { http::fetch_context("1", "k", junk.url()); }), "ProtocolError");
  }
  {
    RawServer html(RawServer::http_reply(502, "text/html", "<html><body>Bad gateway</body></html>"));
    EXPECT_EQ(error_kind_of([&] { http::fetch_guardrails("1", "k", html.url()); }), "HTTPError");
  }
  {
    RawServer html_ok(RawServer::http_reply(200, "text/html", "<html>maintenance</html>"));
    EXPECT_EQ(error_kind_of([&] { http::fetch_skills("1", "k", html_ok.url()); }), "ProtocolError");
  }
  {
    RawServer truncated(RawServer::http_reply(200, "application/json", "{\"projectId\": 4"));
    EXPECT_EQ(error_kind_of([&] { http::resolve_project("k", truncated.url(), "git@h:o/r", {}); }), "ProtocolError");
  }
  {
    RawServer wrong_type(RawServer::http_reply(200, "application/json", "[1, 2]"));
    EXPECT_EQ(error_kind_of([&] { http::fetch_context("1", "k", wrong_type.url()); }), "ProtocolError");
  }
  {
    RawServer bad_count(RawServer::http_reply(200, "application/json", "{\"inserted\": \"many\"}"));
    EXPECT_THROW(http::upload_attestations("k", bad_count.url(), 1, {pending_record(1)}), brenik::RuntimeError);
  }
  EXPECT_EQ(error_kind_of([] { http::fetch_context("1", "k", "http://127.0.0.1:" + std::to_string(closed_port())); }),
            "ConnectionError");
}

TEST(HttpClientFaults, AnInsertedCountOutsideTheBatchIsNotAnAnswer) {
  for (const char* body : {"{\"inserted\": -5}", "{\"inserted\": 3}", "{\"inserted\": -1}"}) {
    RawServer server(RawServer::http_reply(200, "application/json", body));
    try {
      http::upload_attestations("k", server.url(), 1, {pending_record(1), pending_record(2)});
      ADD_FAILURE() << "accepted " << body;
    } catch (const http::UploadError& e) {
      EXPECT_NE(std::string(e.what()).find("ProtocolError"), std::string::npos) << e.what();
    }
  }
  for (int n : {0, 2}) {
    RawServer server(RawServer::http_reply(200, "application/json", "{\"inserted\": " + std::to_string(n) + "}"));
    EXPECT_EQ(http::upload_attestations("k", server.url(), 1, {pending_record(1), pending_record(2)})["inserted"], n);
  }
}

TEST(HttpClientFaults, ResolveHandsBackWhateverJsonTheServerSent) {
  // The caller decides what a wrong shape means; the client only vouches
  // that the answer was JSON.
  RawServer list(RawServer::http_reply(200, "application/json", "[1, 2]"));
  EXPECT_EQ(http::resolve_project("k", list.url(), "git@h:o/r", {}), Value::parse("[1, 2]"));
}

// The API key travels in clear over loopback http: a proxy named in the
// environment must never see such a request.
TEST(HttpClientProxy, PlainHttpNeverGoesThroughAProxy) {
  RawServer proxy(RawServer::http_reply(200, "application/json", "{\"inserted\": 1}"));
  RawServer server(RawServer::http_reply(200, "application/json", "{\"inserted\": 1}"));
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    ScopedEnv env(variable, proxy.url());
    ScopedEnv no_bypass("no_proxy", std::nullopt);
    ScopedEnv no_bypass_upper("NO_PROXY", std::nullopt);
    const int before = server.accepted();
    EXPECT_EQ(http::upload_attestations("bk_secret", server.url(), 1, {pending_record(1)})["inserted"], 1) << variable;
    EXPECT_EQ(server.accepted(), before + 1) << variable;
    EXPECT_EQ(proxy.accepted(), 0) << variable << ": " << proxy.last_request();
    EXPECT_NE(server.last_request().find("Authorization: Bearer bk_secret"), std::string::npos);
  }
}

TEST(HttpClientFaults, RequestsCarryBearerKeyAndSessionHeader) {
  RawServer echo(RawServer::http_reply(200, "application/json", "{\"inserted\": 1}"));
  http::upload_attestations("bk_secret", echo.url(), "p1", {pending_record(1)},
                            {.extra_headers = std::map<std::string, std::string>{{"X-Agent-Session-Id", "abc-123"}}});
  auto request = echo.last_request();
  EXPECT_NE(request.find("POST /api/v1/projects/p1/attestations"), std::string::npos) << request;
  EXPECT_NE(request.find("Authorization: Bearer bk_secret"), std::string::npos);
  EXPECT_NE(request.find("X-Agent-Session-Id: abc-123"), std::string::npos);
  EXPECT_NE(request.find("{\"attestations\": [{\"commit\""), std::string::npos);
  EXPECT_THROW(http::upload_attestations(
                   "k", echo.url(), 1, {pending_record(1)},
                   {.extra_headers = std::map<std::string, std::string>{{"X-Agent-Session-Id", "a\r\nX-Evil: 1"}}}),
               brenik::RuntimeError);
}

TEST(HttpClientBudget, SilentServerIsCutOffAndSpentBudgetNeverConnects) {
  RawServer silent(std::nullopt);
  {
    auto budget = http::network_budget(1.0);
    EXPECT_EQ(error_kind_of([&] { http::fetch_context("1", "k", silent.url()); }), "TimeoutError");
    // The one budget is spent: the next call fails at once without connecting.
    const int before = silent.accepted();
    EXPECT_EQ(error_kind_of([&] { http::fetch_memories("1", "k", silent.url()); }), "TimeoutError");
    EXPECT_EQ(silent.accepted(), before);
  }
  EXPECT_FALSE(http::budget_remaining().has_value());
}

TEST(HttpClientBudget, NestedBudgetsTakeTheTighterAndRestore) {
  auto outer = http::network_budget(100.0);
  {
    auto inner = http::network_budget(2.0);
    EXPECT_LE(*http::budget_remaining(), 2.0);
    auto looser = http::network_budget(50.0);
    EXPECT_LE(*http::budget_remaining(), 2.0);
  }
  EXPECT_GT(*http::budget_remaining(), 50.0);
}

TEST(Credentials, EnvironmentOverridesTheFileWhichIsPrivate) {
  TempDir home;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", home.path().string());
  env.unset("BRENIK_API_KEY");
  env.unset("BRENIK_API_URL");
  EXPECT_FALSE(brenik::protocol::load_credentials().has_value());
  brenik::protocol::save_credentials({"bk_file", ""});
  auto path = home.path() / "brenik" / "credentials.json";
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = brenik::protocol::load_credentials();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_key, "bk_file");
  EXPECT_EQ(loaded->api_url, brenik::protocol::DEFAULT_API_URL);
  env.set("BRENIK_API_KEY", "bk_env");
  env.set("BRENIK_API_URL", "http://127.0.0.1:9");
  loaded = brenik::protocol::load_credentials();
  EXPECT_EQ(loaded->api_key, "bk_env");
  EXPECT_EQ(loaded->api_url, "http://127.0.0.1:9");
}
