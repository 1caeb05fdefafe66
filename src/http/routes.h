// The route table: exact paths to handlers.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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
  // Every path served, in byte order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& [path, handler] : table_) out.push_back(path);
    return out;
  }

 private:
  std::map<std::string, Handler> table_;
};

}  // namespace zel::http
