// Names as the mount shows them ("/dir/name"), and where a rename takes them.
#pragma once

#include <string>

// Whether `name` lies below the directory `dir` ("dir/..."). A rename never names the
// mount's root, so "/" is never `dir`.
inline bool below(const std::string &name, const std::string &dir)
{
    return name.size() > dir.size() && name.compare(0, dir.size(), dir) == 0 &&
           name[dir.size()] == '/';
}

// The name `name` has after `from` was renamed to `to` (or exchanged with it): itself where
// the rename does not touch it, "" where the rename replaced it.
inline std::string name_after_rename(const std::string &name, const std::string &from,
                                     const std::string &to, bool exchanged)
{
    if (name == from || below(name, from))
        return to + name.substr(from.size());
    if (name == to || below(name, to))
        return exchanged ? from + name.substr(to.size()) : std::string();
    return name;
}
