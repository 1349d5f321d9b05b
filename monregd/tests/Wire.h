// Messages of the RPC protocol as bytes, for peers that speak to the daemon
// without an RPC system of their own: attackers that pipeline calls and never
// read, and the seeds of the connection fuzzer.
//
// Every call goes to the registry by pipelining: question 0 is the bootstrap
// (the name service), question 1 looks the registry up on it, and the calls
// that follow target the answer of question 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

constexpr std::uint32_t kBootstrapQuestion = 0;
constexpr std::uint32_t kRegistryQuestion = 1;

// Bootstrap, then the look-up of the registry: what opens every session.
std::string Opening();

std::string List(std::uint32_t question);
std::string Get(std::uint32_t question, std::string_view id);
// A register whose object is a promise this peer exports under `exportId`
// and never resolves: the call stays unanswered.
std::string RegisterPromise(std::uint32_t question, std::string_view id, std::uint32_t exportId);
// A register without an object.
std::string RegisterNone(std::uint32_t question, std::string_view id);
// Ends a question, so that the daemon forgets its answer.
std::string Finish(std::uint32_t question);

}  // namespace wire
