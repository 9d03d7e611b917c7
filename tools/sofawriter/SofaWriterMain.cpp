// Command-line front end of the SOFA writer: builds a SimpleFreeFieldHRIR
// file from a text list of source positions and a raw float32 response file.

#include "tools/sofawriter/SofaWriter.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace
{
const char* const usage = R"(usage: hlv_sofawriter --output FILE --positions FILE --irs FILE --ir-length N [options]

  --output FILE         SOFA file to write (replaced if present)
  --positions FILE      text, one measurement per line: azimuth elevation distance
                        (SOFA spherical: degrees counter-clockwise from the front,
                        degrees up, metres); '#' starts a comment
  --irs FILE            raw little-endian float32 samples, M x R x N
                        (measurement, then receiver, then sample)
  --ir-length N         samples per response (N)
  --rate HZ             sample rate (default 48000)
  --receivers R         receivers per measurement (default 2)
  --delays D[,D...]     Data.Delay in samples: R values, or M x R values
  --conventions NAME    SOFAConventions (default SimpleFreeFieldHRIR)
  --title TEXT, --organization TEXT, --license TEXT, --comment TEXT
  --attribute NAME=VALUE  extra global attribute (repeatable)
)";

// Accepts the text only if strtod consumes all of it: "48000" passes, "48k" stops at the k, and
// "inf" or "1e999" fails the finite test. out is assigned even when the result is false.
bool parseNumber(const std::string& text, double& out)
{
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return ! text.empty() && end != nullptr && *end == '\0' && std::isfinite(out);
}

bool readPositions(const std::string& path, std::vector<std::array<double, 3>>& positions, std::string& error)
{
    std::ifstream in(path);
    if (! in)
    {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    for (int lineNumber = 1; std::getline(in, line); ++lineNumber)
    {
        // Cutting at the hash lets a comment follow the numbers: "30 0 1.2 # left" is read as "30
        // 0 1.2 ". A line holding just a comment ends up blank and is skipped below.
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream fields(line);
        std::array<double, 3> p {};
        if (! (fields >> p[0]))
            continue;
        std::string rest;
        // Reading into rest succeeds only if a fourth field exists, which makes the line an error.
        // So "30 0" and "30 0 1.2 7" are both refused.
        if (! (fields >> p[1] >> p[2]) || (fields >> rest) || ! std::isfinite(p[0]) || ! std::isfinite(p[1])
            || ! std::isfinite(p[2]))
        {
            error = path + ":" + std::to_string(lineNumber) + ": expected three numbers";
            return false;
        }
        positions.push_back(p);
    }
    // A file without any positions still counts as read; validate reports the empty list later.
    return true;
}

bool readSamples(const std::string& path, std::vector<float>& samples, std::string& error)
{
    // Opening at the end makes tellg give the file size, and seekg goes back to the start before
    // the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (! in)
    {
        error = "cannot open " + path;
        return false;
    }
    const auto bytes = static_cast<size_t>(in.tellg());
    // 4096 bytes make 1024 samples, while 4098 leave a remainder of 2 and are refused. Whether the
    // number of samples fits M x R x N is left to validate.
    if (bytes % sizeof(float) != 0)
    {
        error = path + ": size is not a whole number of float32 samples";
        return false;
    }
    samples.resize(bytes / sizeof(float));
    in.seekg(0);
    // The bytes land in the floats unchanged, with no byte swapping, so the file must match the
    // machine's byte order.
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(bytes));
    if (! in)
    {
        error = "cannot read " + path;
        return false;
    }
    return true;
}
} // namespace

// error carries the state of the whole run: the first option that sets it ends the parsing, and
// each later step runs only while it is empty. The exit status is 2 for a missing option value, 1
// for any other failure and 0 for success or --help.
int main(int argc, char** argv)
{
    hlv::sofawriter::SofaDescription description;
    std::string output, positionsPath, irsPath;
    std::string error;

    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h")
        {
            std::cout << usage;
            return 0;
        }
        if (i + 1 >= argc)
        {
            std::cerr << "missing value after " << option << "\n" << usage;
            return 2;
        }
        // All options other than --help take a value, so it is fetched here once, and the
        // increment keeps the loop from reading it as an option.
        const std::string value = argv[++i];
        double number = 0.0;
        const auto wantNumber = [&](double& target) {
            if (! parseNumber(value, number))
                error = option + ": not a number: " + value;
            target = number;
        };

        if (option == "--output")
            output = value;
        else if (option == "--positions")
            positionsPath = value;
        else if (option == "--irs")
            irsPath = value;
        else if (option == "--ir-length" || option == "--receivers")
        {
            double n = 0.0;
            wantNumber(n);
            // Testing error first keeps a "not a number" message from being replaced. The upper
            // limit is 16777216; 256.5 fails the comparison with its floor.
            if (error.empty() && (n < 1 || n > 1 << 24 || n != std::floor(n)))
                error = option + ": expected a positive whole number";
            (option == "--ir-length" ? description.irLength : description.receiverCount) = static_cast<int>(n);
        }
        else if (option == "--rate")
        {
            double rate = 0.0;
            wantNumber(rate);
            if (error.empty() && rate <= 0.0)
                error = "--rate must be positive";
            // Replaces the default 48000 with a single rate for all measurements.
            description.sampleRates = { rate };
        }
        else if (option == "--delays")
        {
            std::stringstream list(value);
            // "0,0" gives two delays, and the empty item in "1,,2" is refused by parseNumber. The
            // count is not checked here, because R may be set by a later option and M is known
            // only after the positions are read.
            for (std::string item; std::getline(list, item, ',');)
            {
                double delay = 0.0;
                if (! parseNumber(item, delay))
                    error = "--delays: not a number: " + item;
                description.delays.push_back(delay);
            }
        }
        else if (option == "--conventions")
            description.conventions = value;
        else if (option == "--title")
            description.title = value;
        else if (option == "--organization")
            description.organization = value;
        else if (option == "--license")
            description.license = value;
        else if (option == "--comment")
            description.comment = value;
        else if (option == "--attribute")
        {
            // Splits at the first equals sign, so "A=b=c" becomes name "A" with value "b=c". "A="
            // gives an empty value, and "=x" is refused for lack of a name.
            const auto equals = value.find('=');
            if (equals == std::string::npos || equals == 0)
                error = "--attribute expects NAME=VALUE";
            else
                description.extraAttributes.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        }
        else
            error = "unknown option " + option;

        if (! error.empty())
            break;
    }

    // An irLength of 0 can only mean that --ir-length was not given, since the option itself
    // refuses values below 1.
    if (error.empty() && (output.empty() || positionsPath.empty() || irsPath.empty() || description.irLength == 0))
        error = "--output, --positions, --irs and --ir-length are required";
    // The returned bool can be ignored because both readers set error whenever they return false.
    if (error.empty())
        readPositions(positionsPath, description.sourcePositions, error);
    if (error.empty())
        readSamples(irsPath, description.impulseResponses, error);
    if (error.empty())
        error = hlv::sofawriter::writeSofa(description, output);

    if (! error.empty())
    {
        std::cerr << "hlv_sofawriter: " << error << "\n";
        return 1;
    }
    return 0;
}
