// The recorded inputs: a folder of request files, a HAR 1.2 file, a pcap or pcapng capture.
#pragma once

#include <string>

#include "compare/exchange.h"

namespace kiv::compare {

struct InputOptions {
  // Where a request file that holds only an envelope is posted.
  std::string request_path = "/soap/IKivData";
};

// Reads one input (a folder, a HAR file or a capture, told apart by what it holds) and puts
// every exchange into `sink`, in the order recorded. Bad parts go to sink.error and the rest
// is still read; an input that cannot be opened at all goes there too.
void ReadInput(const std::string& path, const InputOptions& options, const InputSink& sink);

// The bytes an input holds (a folder: its files), for showing progress.
std::uint64_t InputSize(const std::string& path);

// The parts: the folder and HAR readers take the path of what they read.
void ReadRequestFolder(const std::string& dir, const InputOptions& options, const InputSink& sink);
void ReadHar(const std::string& file, const InputSink& sink);
void ReadCapture(const std::string& file, const InputSink& sink);

}  // namespace kiv::compare
