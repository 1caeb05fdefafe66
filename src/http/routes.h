// The route table: exact paths to handlers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace zel::http {

using Handler = std::function<void(Request&, Response&)>;

class Routes {
 public:
  void add(std::string path, Handler h) { table_[std::move(path)] = std::move(h); }
  const Handler* find(std::string_view path) const {
    auto it = table_.find(std::string(path));
    return it == table_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Handler> table_;
};

}  // namespace zel::http
