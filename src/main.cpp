// Entry point of the Tessaline program.
//   tessaline              the desktop window
//   tessaline --headless   the command runner: JSON requests on stdin, answers on stdout
//   tessaline --version
//   tessaline --self-test-script FILE [--screenshot FILE.png]
//                          the desktop window with FILE injected into its pages
//                          (the desktop test's driver)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "platform/shell/headless.h"
#include "src/lib/run.h"
#ifdef TESSALINE_DESKTOP_SHELL
#include "platform/desktop/desktop_shell.h"
#endif

int main(int argc, char** argv) {
  using namespace tessaline;
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("tessaline 0.1.0");
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--headless") == 0) {
    shell::HeadlessBuilder builder;
    lib::run(builder, {}, [](shell::Application& app) {
      static_cast<shell::HeadlessApplication&>(app).serve_lines(std::cin, std::cout);
    });
  }
#ifdef TESSALINE_DESKTOP_SHELL
  desktop::DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--self-test-script" && i + 1 < argc) {
      options.self_test_script = argv[++i];
    } else if (arg == "--screenshot" && i + 1 < argc) {
      options.screenshot_path = argv[++i];
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "tessaline: unknown option %s\n", argv[i]);
      return 2;
    }
    // A bare argument is the sign-in callback address the desktop entry
    // hands over; the running window receives callbacks itself.
  }
  desktop::DesktopBuilder builder(std::move(options));
  lib::run(builder);
#else
  std::fputs("tessaline: this build has no desktop window; use --headless.\n", stderr);
  return 2;
#endif
}
