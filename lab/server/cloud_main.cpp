// trelk-lab-cloud: the reference cloud API. Two listeners stand for the primary and
// the alternate base URL of the same API.
//
//   trelk-lab-cloud --listen 127.0.0.1:8443 --listen 127.0.0.1:8444
//                   --cert server.pem --key server.key --db cloud.db
//                   [--nodes nodes.json] [--invite CODE]... [--approve-at-once]
//                   [--port-file FILE]
//
// nodes.json: [{"id":"fra-1","agent":"http://127.0.0.1:9000","token":"…"}]. Without
// --cert the listeners speak plain HTTP. --port-file receives the bound ports, one
// line, separated by a blank, once both listen.
#include <httplib.h>
#include <signal.h>

#include <iostream>
#include <memory>
#include <thread>

#include "cloud_store.hpp"
#include "lab_util.hpp"

namespace trelk::lab {
namespace {

const char* const kProviders[] = {"steam", "yandex", "discord", "google"};

bool known_provider(const std::string& p) {
  for (const char* k : kProviders) {
    if (p == k) return true;
  }
  return false;
}

std::string percent_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Only the program's own loopback call-back may receive a code: any other
// redirect target would hand sign-in codes to whoever named it.
bool loopback_callback(const std::string& redirect) {
  const std::string prefix = "http://127.0.0.1:";
  if (!redirect.starts_with(prefix)) return false;
  std::size_t i = prefix.size();
  std::size_t digits = 0;
  while (i < redirect.size() && std::isdigit(static_cast<unsigned char>(redirect[i]))) {
    ++i;
    ++digits;
  }
  return digits >= 1 && digits <= 5 && redirect.substr(i) == "/cb";
}

bool plain_state(const std::string& state) {
  if (state.empty() || state.size() > 128) return false;
  for (unsigned char c : state) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

struct Context {
  CloudStore store;
  bool approve_at_once = false;
  explicit Context(const std::string& db) : store(db) {}
};

void reply_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(to_text(body), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& error,
                 const std::string& message = "") {
  res.status = status;
  res.set_content(error_body(error, message), "application/json");
}

std::optional<std::string> bearer(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  if (!value.starts_with("Bearer ") || value.size() <= 7) return std::nullopt;
  return value.substr(7);
}

std::optional<std::int64_t> signed_in(Context& ctx, const httplib::Request& req,
                                      httplib::Response& res) {
  auto token = bearer(req);
  auto user = token ? ctx.store.user_of(*token) : std::nullopt;
  if (!user) reply_error(res, 401, "unauthorized", "Войдите снова");
  return user;
}

std::optional<Json> json_body(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) {
    reply_error(res, 400, "bad_request", "Тело запроса не JSON-объект");
    return std::nullopt;
  }
  return body;
}

std::string code_of(const Json& body) {
  auto it = body.find("code");
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string trimmed(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void finish_sign_in(Context& ctx, const std::string& provider, const std::string& redirect,
                    const std::string& state, const std::string& login, bool denied,
                    httplib::Response& res) {
  std::string target = redirect + "?state=" + percent_encode(state);
  if (denied) {
    target += "&error=access_denied";
  } else {
    std::string subject = login.empty() ? "player" : login;
    target += "&code=" + percent_encode(ctx.store.issue_code({provider, subject, subject}));
  }
  res.set_redirect(target);
}

constexpr const char* kStartPage = R"(<!DOCTYPE html><html lang="ru"><head><meta charset="utf-8">
<title>trelk lab sign-in</title></head><body style="font:16px system-ui;background:#0a0a0a;color:#f5f5f5;display:flex;justify-content:center;align-items:center;min-height:100vh;margin:0">
<form method="post" action="/v1/auth/{provider}/approve" style="display:flex;flex-direction:column;gap:12px">
<div style="font-size:22px;font-weight:800">trelk lab · {provider}</div>
<label>Продолжить как <input name="login" value="player" maxlength="64"></label>
<input type="hidden" name="redirect" value="{redirect}"><input type="hidden" name="state" value="{state}">
<button name="action" value="approve">Продолжить</button><button name="action" value="deny">Отказаться</button>
</form></body></html>)";

std::string start_page(const std::string& provider, const std::string& redirect,
                       const std::string& state) {
  std::string page = kStartPage;
  for (auto [marker, value] : {std::pair{"{provider}", provider}, std::pair{"{redirect}", redirect},
                               std::pair{"{state}", state}}) {
    for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker)) {
      page.replace(at, std::string(marker).size(), html_escape(value));
    }
  }
  return page;
}

void proxy_to_node(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto node = ctx.store.node(req.matches[1]);
  if (!node) return reply_error(res, 404, "unknown_node", "Нет такого узла");
  httplib::Client client(node->agent);
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(15);
  httplib::Request forward;
  forward.method = req.method;
  forward.path = req.matches[2];
  if (req.has_header("X-TK-Token"))
    forward.set_header("X-TK-Token", req.get_header_value("X-TK-Token"));
  if (req.has_header("Content-Type")) {
    forward.set_header("Content-Type", req.get_header_value("Content-Type"));
  }
  forward.body = req.body;
  httplib::Response answer;
  httplib::Error error = httplib::Error::Success;
  if (!client.send(forward, answer, error)) {
    return reply_error(res, 502, "node_unreachable", "Узел не отвечает");
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.get_header_value("Content-Type").empty()
                                   ? "application/json"
                                   : answer.get_header_value("Content-Type").c_str());
}

struct SignInStep {
  std::string provider, redirect, state;
};

// The provider, loopback call-back and state of a sign-in page request; on a bad
// one the error is already answered.
std::optional<SignInStep> sign_in_step(const httplib::Request& req, httplib::Response& res) {
  SignInStep in{req.matches[1], req.get_param_value("redirect"), req.get_param_value("state")};
  if (!known_provider(in.provider)) {
    reply_error(res, 404, "unknown_provider");
    return std::nullopt;
  }
  if (!loopback_callback(in.redirect) || !plain_state(in.state)) {
    reply_error(res, 400, "bad_redirect", "Неверный адрес возврата");
    return std::nullopt;
  }
  return in;
}

void install_routes(httplib::Server& svr, Context& ctx) {
  svr.Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, 200, {{"ok", true}, {"service", "trelk-lab-cloud"}});
  });

  svr.Get(R"(/v1/auth/([a-z]+)/start)", [&ctx](const httplib::Request& req,
                                               httplib::Response& res) {
    auto in = sign_in_step(req, res);
    if (!in) return;
    if (ctx.approve_at_once)
      return finish_sign_in(ctx, in->provider, in->redirect, in->state, "", false, res);
    res.set_content(start_page(in->provider, in->redirect, in->state), "text/html; charset=utf-8");
  });

  svr.Post(R"(/v1/auth/([a-z]+)/approve)",
           [&ctx](const httplib::Request& req, httplib::Response& res) {
             auto in = sign_in_step(req, res);
             if (!in) return;
             bool denied = req.get_param_value("action") == "deny";
             finish_sign_in(ctx, in->provider, in->redirect, in->state,
                            trimmed(req.get_param_value("login")), denied, res);
           });

  svr.Post("/v1/auth/exchange", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    auto identity = ctx.store.take_code(code_of(*body));
    if (!identity) return reply_error(res, 400, "auth_failed", "Код входа недействителен");
    SignIn in = ctx.store.sign_in(*identity);
    reply_json(
        res, 200,
        {{"token", in.token}, {"user", ctx.store.profile(in.user_id)}, {"isNew", in.is_new}});
  });

  svr.Post("/v1/auth/invite", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto body = json_body(req, res);
    if (!body) return;
    std::string code = trimmed(code_of(*body));
    if (code.empty() || !ctx.store.take_invite(code)) {
      return reply_error(res, 403, "auth_failed", "Приглашение недействительно");
    }
    // Each invite makes its own account.
    SignIn in = ctx.store.sign_in({"invite", random_hex(8), "invite"});
    reply_json(
        res, 200,
        {{"token", in.token}, {"user", ctx.store.profile(in.user_id)}, {"isNew", in.is_new}});
  });

  svr.Get("/v1/auth/providers", [](const httplib::Request&, httplib::Response& res) {
    Json map = Json::object();
    for (const char* p : kProviders) map[p] = true;
    reply_json(res, 200, map);
  });

  svr.Get("/v1/me", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (auto user = signed_in(ctx, req, res)) reply_json(res, 200, ctx.store.profile(*user));
  });

  svr.Post("/v1/me", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto user = signed_in(ctx, req, res);
    if (!user) return;
    auto body = json_body(req, res);
    if (!body) return;
    auto it = body->find("nickname");
    std::string nickname =
        it != body->end() && it->is_string() ? trimmed(it->get<std::string>()) : "";
    switch (ctx.store.set_nickname(*user, nickname)) {
      case NicknameResult::Invalid:
        return reply_error(res, 400, "invalid_nickname", "3–16 символов: латиница, цифры и _");
      case NicknameResult::Taken:
        return reply_error(res, 409, "nickname_taken", "Никнейм занят");
      case NicknameResult::Ok:
        return reply_json(res, 200, ctx.store.profile(*user));
    }
  });

  // Linking and unlinking sign-in providers are not offered yet; a signed-in caller
  // learns that plainly instead of a missing path.
  for (const char* path : {"/v1/me/link", "/v1/me/unlink"}) {
    svr.Post(path, [&ctx](const httplib::Request& req, httplib::Response& res) {
      if (signed_in(ctx, req, res))
        reply_error(res, 501, "not_available", "Привязка аккаунтов пока недоступна");
    });
  }

  svr.Post("/v1/logout", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (auto token = bearer(req)) ctx.store.logout(*token);
    reply_json(res, 200, {{"ok", true}});
  });

  svr.Get("/v1/nodes", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(ctx, req, res)) return;
    Json nodes = Json::array();
    for (const Node& n : ctx.store.nodes()) nodes.push_back({{"id", n.id}, {"token", n.token}});
    reply_json(res, 200, {{"nodes", nodes}});
  });

  const char* node_path = R"(/node/([A-Za-z0-9_-]+)(/v1/[a-z]+))";
  auto proxy = [&ctx](const httplib::Request& req, httplib::Response& res) {
    proxy_to_node(ctx, req, res);
  };
  svr.Get(node_path, proxy);
  svr.Post(node_path, proxy);

  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(error_body("not_found"), "application/json");
  });
}

bool load_nodes(Context& ctx, const std::string& path) {
  auto text = read_text_file(path);
  auto parsed = text ? parse_json(*text) : std::nullopt;
  if (!parsed || !parsed->is_array()) return false;
  for (const Json& item : *parsed) {
    FieldReader r(item);
    Node node{r.str("id"), r.str("agent"), r.str("token")};
    if (!r.ok()) return false;
    ctx.store.put_node(node);
  }
  return true;
}

int run(int argc, char** argv) {
  auto options = parse_options(argc, argv, {"approve-at-once"});
  auto db = option(options, "db").value_or("trelk-lab-cloud.db");
  auto cert = option(options, "cert");
  auto key = option(options, "key");

  // Signals go to the waiting main thread only.
  const sigset_t stop_signals = block_stop_signals();

  Context ctx(db);
  ctx.approve_at_once = options.count("approve-at-once") > 0;
  if (auto nodes = option(options, "nodes"); nodes && !load_nodes(ctx, *nodes)) {
    std::cerr << "trelk-lab-cloud: cannot read the node list " << *nodes << "\n";
    return 2;
  }
  for (auto [it, end] = options.equal_range("invite"); it != end; ++it) {
    ctx.store.add_invite(it->second);
  }

  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<int> ports;
  auto [first, last] = options.equal_range("listen");
  if (first == last) {
    std::cerr << "trelk-lab-cloud: give at least one --listen HOST:PORT\n";
    return 2;
  }
  for (auto it = first; it != last; ++it) {
    std::unique_ptr<httplib::Server> svr;
    if (cert && key) {
      svr = std::make_unique<httplib::SSLServer>(cert->c_str(), key->c_str());
    } else {
      svr = std::make_unique<httplib::Server>();
    }
    if (!svr->is_valid()) {
      std::cerr << "trelk-lab-cloud: cannot load the certificate or key\n";
      return 2;
    }
    // The head and the body go out in separate writes: without this, Nagle's
    // algorithm holds the body for the client's delayed acknowledgement (40 ms).
    svr->set_tcp_nodelay(true);
    install_routes(*svr, ctx);
    int bound = bind_server(*svr, it->second);
    if (bound <= 0) {
      std::cerr << "trelk-lab-cloud: cannot listen on " << it->second << "\n";
      return 2;
    }
    ports.push_back(bound);
    servers.push_back(std::move(svr));
  }

  std::vector<httplib::Server*> running;
  for (auto& svr : servers) running.push_back(svr.get());
  serve_until_stopped("trelk-lab-cloud", running, ports, option(options, "port-file"),
                      stop_signals);
}

}  // namespace
}  // namespace trelk::lab

int main(int argc, char** argv) {
  try {
    return trelk::lab::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "trelk-lab-cloud: " << e.what() << "\n";
    return 1;
  }
}
