// Entry point of the Tessaline program; kUsage below lists its forms.
//
// The window's libraries (GTK, WebKitGTK and, through them, GStreamer and
// ICU: some 180 shared objects) take a large part of a second to load and
// bind, which --version and the command runner have no use for. So this
// file builds two programs: `tessaline` (TESSALINE_WINDOW_PROGRAM), which
// links none of them and hands a window over to the program of that name
// installed beside it, and that window program (TESSALINE_DESKTOP_SHELL),
// which links the desktop shell and opens the window.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/exit_signals.h"
#include "platform/shell/headless.h"
#include "platform/standard_descriptors.h"
#include "src/lib/app_context.h"
#include "src/lib/run.h"
#ifdef TESSALINE_DESKTOP_SHELL
#include "platform/desktop/accessibility_bus.h"
#include "platform/desktop/desktop_shell.h"
#include "platform/software_rasterizer.h"
#endif
#ifdef TESSALINE_WINDOW_PROGRAM
#include "platform/sibling_program.h"
#endif

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  tessaline              the desktop window\n"
    "  tessaline --headless   the command runner: one JSON request per line on standard\n"
    "                         input, one JSON answer per line on standard output\n"
    "  tessaline --version    the version\n"
    "  tessaline --help       this text\n"
    "  tessaline --self-test-script FILE [--screenshot FILE.png]\n"
    "                         the desktop window with FILE injected into its pages\n"
    "                         (the desktop test's driver)\n";

// The dynamic linker binds a library's functions on their first call, and
// its trampoline then saves the vector registers on the calling thread's
// stack, where the bytes a copy of a password or a token last moved through
// them stay after every buffer of ours is wiped. Only LD_BIND_NOW binds every
// library at start, so the program runs itself once more with it set (the
// same process: exec keeps the pid and the descriptors). It runs itself by
// its own path rather than through /proc/self/exe, which would leave the
// process named "exe" where `pgrep` and `ps` look for "tessaline"; the path
// is taken only while it still names this very file. Nothing is lost if the
// exec fails: the program then runs as it is.
void bind_every_library_now(char** argv) {
  if (std::getenv("LD_BIND_NOW") != nullptr) return;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  struct stat running {};
  struct stat named {};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(self.c_str(), &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino)
    return;
  if (::setenv("LD_BIND_NOW", "1", 1) != 0) return;
  ::execv(self.c_str(), argv);
  ::unsetenv("LD_BIND_NOW");
}

// The value options of the window; anything else that does not start with
// "--" is a bare argument.
bool takes_value(std::string_view option) {
  return option == "--self-test-script" || option == "--screenshot";
}

// A bare argument is what a desktop entry hands over as a sign-in callback
// address (an organization sign-in's custom URL scheme). This platform's
// build runs no native organization sign-in, so nothing would ever take
// the callback: it is refused here rather than opening a second window.
// 0 when there is none, else the exit status after the one line said why.
int refuse_bare_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (takes_value(arg)) {
      ++i;
      continue;
    }
    if (arg.starts_with("-")) continue;
    // Not echoed: a callback address carries the sign-in's code.
    if (arg.find(':') != std::string_view::npos) {
      std::fputs("tessaline: this build does not take sign-in callbacks.\n", stderr);
    } else {
      std::fprintf(stderr, "tessaline: unexpected argument %s\n%s", argv[i], kUsage);
    }
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaline;
  // From the first instruction until their handler is in place, the exit
  // signals wait rather than end the program by their default action;
  // the mask is kept across the re-execution below and the window's
  // hand-over, and start-up lets them through once it catches them.
  platform::hold_exit_signals();
  // Before anything opens a descriptor (the hold above opens none), so that
  // no pipe or file of ours takes the number of a closed standard one.
  platform::hold_closed_standard_descriptors();
  // The help and the version print constant text and handle no secret:
  // they need not pay for the second start.
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tessaline %.*s\n", static_cast<int>(lib::kVersionText.size()),
                lib::kVersionText.data());
    return 0;
  }
  if (const int refused = refuse_bare_arguments(argc, argv); refused != 0) return refused;
  bind_every_library_now(argv);
  if (argc > 1 && std::strcmp(argv[1], "--headless") == 0) {
    // A closed standard output is then a failed write the runner reports,
    // not a silent death; the programs it starts reset the signal.
    std::signal(SIGPIPE, SIG_IGN);
    shell::HeadlessBuilder builder;
    lib::run(builder, {}, [](shell::Application& app) {
      static_cast<shell::HeadlessApplication&>(app).serve_lines(STDIN_FILENO, STDOUT_FILENO);
    });
  }
#if defined(TESSALINE_WINDOW_PROGRAM)
  // The window program reads the window's options itself. It runs with this
  // process's environment, LD_BIND_NOW included.
  const Result<void> handed_over = platform::run_sibling_program(TESSALINE_WINDOW_PROGRAM, argv);
  std::fprintf(stderr, "tessaline: the desktop window cannot be opened: %s\n",
               handed_over.error().message.c_str());
  return lib::kFatalStatus;
#elif defined(TESSALINE_DESKTOP_SHELL)
  desktop::DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--self-test-script" && i + 1 < argc) {
      options.self_test_script = argv[++i];
    } else if (arg == "--screenshot" && i + 1 < argc) {
      options.screenshot_path = argv[++i];
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "tessaline: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // Before any thread starts, and so before the web process does, which
  // inherits it.
  platform::pace_software_rasterizer();
  // Also before any thread: an accessibility bus that never answers would
  // hold GTK's start for ever, so a silent one is left out of this run.
  desktop::start_accessibility_where_it_answers();
  desktop::DesktopBuilder builder(std::move(options));
  lib::run(builder);
#else
  std::fputs("tessaline: this build has no desktop window; use --headless.\n", stderr);
  return 2;
#endif
}
