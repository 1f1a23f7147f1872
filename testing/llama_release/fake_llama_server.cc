// Test double for llama.cpp's llama-server, packed into the test builds'
// runtime release archive in place of the real program. It takes the
// command line the device agent builds, loads the "model" named by -m and
// serves llama-server's HTTP API on --host/--port.
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "testing/llama_release/fake_llama_args.h"
#include "testing/llama_release/fake_llama_chat.h"

int main(int argc, char** argv) {
  std::string err;
  auto args = fake_llama::ParseArgs(argc, argv, err);
  if (!args) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  if (args->version) {
    std::fprintf(stderr, "version: 11457 (test release)\nbuilt with a test toolchain\n");
    return 0;
  }
  fake_llama::Model model;
  if (!fake_llama::LoadModel(*args, model, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }

  std::atomic<bool> ready{false};
  httplib::Server svr;
  svr.set_keep_alive_timeout(1);
  svr.Get("/health", [&ready](const httplib::Request&, httplib::Response& res) {
    if (!ready.load()) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json; charset=utf-8");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json; charset=utf-8");
  });
  fake_llama::AddChatEndpoints(svr, model, ready);

  if (!svr.bind_to_port(args->host, args->port)) {
    std::fprintf(stderr, "couldn't bind HTTP server socket, hostname: %s, port: %d\n", args->host.c_str(), args->port);
    return 1;
  }
  ready = true;
  svr.listen_after_bind();
  return 0;
}
