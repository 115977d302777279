/*
 * Prints the outcome of two service requests, flushing after each line so output shows before the
 * next call blocks.
 */
#include "service/probe.hpp"

#include <ostream>

namespace trelk {

void run_service_probe(const ServiceCall& call, std::ostream& out) {
  for (const char* op : {"ping", "counters"}) {
    auto reply = call(Json{{"op", op}});
    out << op << ": ";
    if (reply) {
      out << "Some(" << to_text(*reply) << ")\n";
    } else {
      out << "None\n";
    }
    out.flush();
  }
}

}  // namespace trelk
