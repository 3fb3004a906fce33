// The names a run writes on a system that ignores case, spelled as that
// system's stub writes them, for qelpak extract on Linux.
#ifndef QELPAK_TOOL_HOST_PATHS_HPP
#define QELPAK_TOOL_HOST_PATHS_HPP

#include "../format/dos_names.hpp"
#include "../format/names.h"
#include "../format/windows_names.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qelpak::tool {

// The paths of a file for a system that ignores case, written as that
// system writes them, so that the files come out as its stub makes them,
// the same ones replaced: for DOS each component as DOS keeps it (in
// upper case, cut to 8.3); for Windows, where case is ignored but kept,
// each as the first entry to name that path spelled it.  Linux names
// pass as they are.
class HostPaths {
  public:
    explicit HostPaths(unsigned rules)
        : fold_((rules & QELPAK_RULES_FOLD_CASE) != 0), dos_(fold_ && !(rules & QELPAK_RULES_WINDOWS))
    {
    }

    // `name` (the record's component first) as it is written here.
    const char *spelled(const char *name)
    {
        if (!fold_)
            return name;
        const std::string_view stored(name);
        std::string key;
        spelled_.clear();
        for (std::size_t at = 0;;) {
            const std::size_t end = std::min(stored.find_first_of("\\/", at), stored.size());
            const std::string_view component = stored.substr(at, end - at);
            if (at > 0)
                spelled_ += '/';
            if (dos_) {
                spelled_ += format::dos_short_name(component);
            } else if (at == 0) {
                spelled_ += component;  // the directory made; the walk compared the rest with it
            } else {
                key += '/';
                key += format::windows_fold(component);
                spelled_ += spelling_.try_emplace(key, component).first->second;
            }
            if (end == stored.size())
                break;
            at = end + 1;
        }
        return spelled_.c_str();
    }

    // A link's `target`, relative to the directory of the link `name`
    // (both as stored): its `..` come first (the link rule), and the rest
    // names a path below the record's directory, spelled as that path is.
    std::string spelled_target(const char *name, const char *target)
    {
        if (!fold_)
            return target;
        std::vector<std::string_view> directory = components(name);
        directory.pop_back();  // the link itself
        std::size_t up = 0;
        std::vector<std::string_view> below;
        for (const std::string_view component : components(target)) {
            if (component.empty() || component == ".")
                continue;
            if (component == ".." && below.empty() && up < directory.size()) {
                up++;
                continue;
            }
            below.push_back(component);
        }
        if (below.empty())
            return target;
        std::string path;
        for (std::size_t k = 0; k + up < directory.size(); k++)
            path.append(directory[k]).append("/");
        for (const std::string_view component : below)
            path.append(component).append("/");
        path.pop_back();
        const std::vector<std::string_view> whole = components(spelled(path.c_str()));
        std::string result;
        for (std::size_t k = 0; k < up; k++)
            result += "../";
        for (std::size_t k = whole.size() - below.size(); k < whole.size(); k++)
            result.append(whole[k]).append("/");
        result.pop_back();
        return result;
    }

  private:
    static std::vector<std::string_view> components(std::string_view path)
    {
        std::vector<std::string_view> parts;
        for (std::size_t at = 0;;) {
            const std::size_t end = std::min(path.find_first_of("\\/", at), path.size());
            parts.push_back(path.substr(at, end - at));
            if (end == path.size())
                return parts;
            at = end + 1;
        }
    }

    bool fold_;
    bool dos_;
    std::unordered_map<std::string, std::string> spelling_;  // a path's key, its last component's spelling
    std::string spelled_;
};

}  // namespace qelpak::tool

#endif
