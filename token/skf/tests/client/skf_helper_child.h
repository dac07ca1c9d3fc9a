// The SKF helper program as a child of a test, driven line by line.
#pragma once

#include "kv_line_child.h"

#include <string>
#include <vector>

class Helper : public kvtest::LineChild {
public:
    explicit Helper(const std::vector<std::string> &args) : LineChild(WithProgram(args)) {}

private:
    static std::vector<std::string> WithProgram(const std::vector<std::string> &args)
    {
        std::vector<std::string> command{SKF_CLIENT_HELPER};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
};
