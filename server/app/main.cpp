// Entry point of kontorra-server; the commands live in commands.cpp.
#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/config.hpp"
#include "platform/core/error.hpp"
#include "platform/http/log.hpp"

int main(int argc, char** argv) {
  // Everything the server writes (database, secrets, outbox, files, backups) is for its owner only.
  ::umask(077);
  std::vector<std::string> words(argv + 1, argv + argc);
  try {
    return kt::app::run_command(words);
  } catch (const kt::app::BadArgument& e) {
    std::cerr << "kontorra-server: " << e.what() << "\n";
    return 2;
  } catch (const kt::app::UsageError& e) {
    std::cerr << "kontorra-server: " << e.what() << "\n\n" << kt::app::usage_text();
    return 2;
  } catch (const kt::ApiError& e) {
    // Refusals of the input (weak password, malformed address, existing account) are bad arguments.
    std::cerr << "kontorra-server: " << e.what() << " (" << e.code << ")\n";
    return e.status >= 400 && e.status < 500 ? 2 : 1;
  } catch (const std::exception& e) {
    kt::log::error(e.what());
    return 1;
  }
}
