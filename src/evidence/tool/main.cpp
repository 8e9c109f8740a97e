// varnix-evidence: writes a forensic JSON report of a trade session or of a whole application run
// from what Varnix left in a data folder. Safe to run while Varnix is still writing there.
//
// Exit codes: 0 written (the destination is printed), 1 the report could not be written,
// 2 refused (RuntimeEvidenceError) or a bad command line, 3 the selection changed on disk before
// the write (StaleSessionSelectionError).
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "evidence/runtime_evidence.hpp"
#include "platform/parallel_reads.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: varnix-evidence [--scope runtime|trade_session|latest_session] [--level full|summary]\n"
    "                       [--session-id ID] [--runtime-id ID] [--storage-root DIR] [--output FILE]\n"
    "                       [--timings]\n"
    "\n"
    "Builds a runtime evidence report from a Varnix data folder.\n"
    "\n"
    "  --scope         runtime (default): the newest runtime, or the one named by --runtime-id;\n"
    "                  latest_session: the newest trade session; trade_session: the one named by\n"
    "                  --session-id\n"
    "  --level         full (default): every matching record; summary: the compact audit\n"
    "  --session-id    a trade session to report on (always an explicit, historical selection)\n"
    "  --runtime-id    restrict the report to this runtime\n"
    "  --storage-root  the data folder (default: the per-user Varnix folder)\n"
    "  --output        the report's path (default: runtime_evidence/ beside this program)\n"
    "  --timings       print the seconds of each step to standard error (\"timing STEP SECONDS\")\n";

struct Options {
    varnix::evidence::RuntimeEvidenceRequest request;
    bool help = false;
    bool timings = false;
};

// Reads "--name value" and "--name=value"; nothing with a message on a bad command line.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
    Options options;
    // The tool only prints where the report went.
    options.request.return_report = false;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            continue;
        }
        if (argument == "--timings") {
            options.timings = true;
            continue;
        }
        std::optional<std::string> value;
        if (const auto equals = argument.find('='); argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
        }
        const bool known = argument == "--scope" || argument == "--level" || argument == "--session-id" ||
                           argument == "--runtime-id" || argument == "--storage-root" || argument == "--output";
        if (!known) {
            error = "unrecognized argument: " + std::string(argv[i]);
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 >= argc) {
                error = "argument " + argument + ": expected one value";
                return std::nullopt;
            }
            value = argv[++i];
        }
        auto& request = options.request;
        if (argument == "--scope") {
            request.scope = *value;
        } else if (argument == "--level") {
            request.evidence_level = *value;
        } else if (argument == "--session-id") {
            request.session_id = *value;
        } else if (argument == "--runtime-id") {
            if (value->empty()) {
                error = "argument --runtime-id: expected a non-empty id";
                return std::nullopt;
            }
            request.runtime_id = *value;
        } else if (argument == "--storage-root") {
            request.storage_root = std::filesystem::path(*value);
        } else {
            request.output = std::filesystem::path(*value);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // The sources are read on several threads; two arenas keep what those threads free for the
    // records the report then holds, within the memory a single reading took.
    varnix::limit_allocator_arenas(2);
    std::string error;
    const std::optional<Options> options = parse(argc, argv, error);
    if (!options) {
        std::cerr << kUsage << "varnix-evidence: error: " << error << "\n";
        return 2;
    }
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }
    varnix::evidence::RuntimeEvidenceRequest request = options->request;
    auto last = std::chrono::steady_clock::now();
    if (options->timings) {
        request.step_done = [&last](std::string_view step) {
            const auto now = std::chrono::steady_clock::now();
            std::fprintf(stderr, "timing %-24.*s %.4f\n", static_cast<int>(step.size()), step.data(),
                         std::chrono::duration<double>(now - last).count());
            last = now;
        };
    }
    try {
        const auto result = varnix::evidence::generate_runtime_evidence(request);
        std::cout << result.destination.string() << "\n";
        return 0;
    } catch (const varnix::evidence::StaleSessionSelectionError& refused) {
        std::cerr << refused.what() << "\n";
        return 3;
    } catch (const varnix::evidence::RuntimeEvidenceError& refused) {
        std::cerr << refused.what() << "\n";
        return 2;
    } catch (const std::filesystem::filesystem_error& failure) {
        std::cerr << "varnix-evidence: the report could not be written to " << failure.path1().string() << ": "
                  << failure.code().message() << "\n";
        return 1;
    } catch (const std::exception& failure) {
        std::cerr << "varnix-evidence: " << failure.what() << "\n";
        return 1;
    }
}
