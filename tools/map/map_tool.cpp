// zindle-map: the operator's tool for map files.
//   from-text DRAWING MAP [--title=TEXT] [--objects=N]
//   to-text MAP [DRAWING]
//   check MAP
//   png MAP PICTURE [--cell=PIXELS]
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "map_drawing.h"
#include "map_picture.h"
#include "storage/file_check.h"
#include "storage/text_file.h"

namespace {

using namespace zindle::map_tool;

const char* const kUsage =
    "Usage: zindle-map COMMAND ...\n"
    "  from-text DRAWING MAP [--title=TEXT] [--objects=N]\n"
    "      makes the map file MAP from a drawing: one line per row, \"#\" a wall,\n"
    "      \".\" a free cell; optional first lines \"title: TEXT\" and \"objects: N\"\n"
    "  to-text MAP [DRAWING]   draws MAP as text (to standard output without DRAWING)\n"
    "  check MAP               reports what the server would find wrong with MAP\n"
    "  png MAP PICTURE [--cell=PIXELS]\n"
    "      writes a PNG picture of MAP: walls dark, free cells light, a line every\n"
    "      10 cells on large maps; PIXELS per cell side (default 8, less for large maps)\n";

// Under the server's limit for a map file: no file makes the tool allocate
// without bound, nor wait on a pipe.
std::optional<std::string> readFile(const std::string& path) {
  std::string bytes;
  if (zindle::readFileBytes(path, zindle::kMaxMapFileBytes, bytes) != zindle::FileProblem::none) return std::nullopt;
  return bytes;
}

// Replaces whatever the file held. Binary mode keeps the bytes as given, so the CR LF endings from
// mapFileText are not translated.
bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the stream and records a failure in it, so the result must be read after this
  // call.
  out.close();
  return static_cast<bool>(out);
}

// Returns the exit code 1 for work that failed, so a command can print and leave in one statement;
// usageError gives 2 for a wrong call.
int fail(const std::string& message) {
  std::cerr << "zindle-map: " << message << "\n";
  return 1;
}

int usageError() {
  std::cerr << kUsage;
  return 2;
}

// Options of the form --name=value, apart from the plain arguments.
struct Arguments {
  std::vector<std::string> plain;
  // Optional, so that an empty --title= still replaces the drawing's title, while leaving the
  // option out keeps it.
  std::optional<std::string> title;
  std::optional<int64_t> objects;
  std::optional<int64_t> cell;
  // Stays empty while every option is known; with several unknown ones it holds the last. main
  // tests it before running a command.
  std::string unknown;
};

// Starts at 2 because argv[1] is the command. The test for a bare "--" must stay behind the named
// options, or it would claim them as unknown. Options may stand before, between or after the plain
// arguments, whose order is kept.
Arguments splitArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--title=", 0) == 0) {
      arguments.title = argument.substr(8);
    } else if (argument.rfind("--objects=", 0) == 0) {
      arguments.objects = zindle::parseInteger(std::string_view(argument).substr(10));
    } else if (argument.rfind("--cell=", 0) == 0) {
      arguments.cell = zindle::parseInteger(std::string_view(argument).substr(7));
    } else if (argument.rfind("--", 0) == 0) {
      arguments.unknown = argument;
    } else {
      arguments.plain.push_back(argument);
    }
  }
  return arguments;
}

// Puts the path in front of the parser's message, which speaks of the content alone.
std::optional<MapImage> loadMapFile(const std::string& path, std::string& error) {
  const std::optional<std::string> bytes = readFile(path);
  if (!bytes) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::optional<MapImage> map = parseMapFile(*bytes, error);
  if (!map) error = path + ": " + error;
  return map;
}

int fromText(const Arguments& arguments) {
  if (arguments.plain.size() != 2) return usageError();
  const std::string& drawingPath = arguments.plain[0];
  const std::optional<std::string> text = readFile(drawingPath);
  if (!text) return fail("cannot read " + drawingPath);
  std::string error;
  std::optional<MapImage> map = parseDrawing(*text, error);
  if (!map) return fail(drawingPath + ": " + error);
  // The options are applied after parsing, so they win over the drawing's header lines.
  if (arguments.title) map->title = *arguments.title;
  if (arguments.objects) map->objects = *arguments.objects;
  // Tested after the override, so it covers a count from either source: a drawing with "objects:
  // 300" passes when --objects=5 is given. It also comes before the write, so a refused count
  // leaves an existing map file untouched.
  if (map->objects < 0 || map->objects > 256) return fail("the object count must be 0 to 256");
  if (!writeFile(arguments.plain[1], mapFileText(*map))) return fail("cannot write " + arguments.plain[1]);
  return 0;
}

int toText(const Arguments& arguments) {
  if (arguments.plain.empty() || arguments.plain.size() > 2) return usageError();
  std::string error;
  const std::optional<MapImage> map = loadMapFile(arguments.plain[0], error);
  if (!map) return fail(error);
  if (map->otherValues > 0) {
    // Goes to standard error, so that a drawing sent to standard output can be redirected without
    // this line in it.
    std::cerr << "zindle-map: " << map->otherValues
              << " cells hold values other than 0 and 1; they are drawn as free (1 or more) or wall\n";
  }
  if (arguments.plain.size() == 1) {
    std::cout << drawingText(*map);
    return 0;
  }
  if (!writeFile(arguments.plain[1], drawingText(*map))) return fail("cannot write " + arguments.plain[1]);
  return 0;
}

// Hands the path to checkMapFile instead of loading the map here, then prints its findings and a
// summary. The exit code follows wouldStart and not the number of findings, so a map with findings
// can still give 0.
int check(const Arguments& arguments) {
  if (arguments.plain.size() != 1) return usageError();
  zindle::FileCheck result;
  zindle::checkMapFile(arguments.plain[0], result);
  for (const zindle::Finding& finding : result.findings) std::cout << zindle::formatFinding(finding) << "\n";
  const size_t count = result.findings.size();
  std::cout << (count == 0 ? std::string("No findings. ")
                           : std::to_string(count) + (count == 1 ? " finding. " : " findings. "))
            << (result.wouldStart ? "The server can load the map.\n" : "The server cannot load the map.\n");
  return result.wouldStart ? 0 : 1;
}

int picture(const Arguments& arguments) {
  if (arguments.plain.size() != 2) return usageError();
  std::string error;
  const std::optional<MapImage> map = loadMapFile(arguments.plain[0], error);
  if (!map) return fail(error);
  // The computed size is used only when --cell is absent; a given size may go past the computed
  // limit of 8, up to 64.
  const int64_t pixels = arguments.cell ? *arguments.cell : cellPixels(*map);
  // Checked while the value is still 64 bits wide, so the cast to int below cannot cut it. It also
  // keeps 0 from writePicture, which divides by the size.
  if (pixels < 1 || pixels > 64) return fail("the cell size must be 1 to 64 pixels");
  if (!writePicture(*map, static_cast<int>(pixels), arguments.plain[1], error)) return fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError();
  const std::string command = argv[1];
  // Answered before the options are split, so "help" succeeds whatever follows it.
  if (command == "--help" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  const Arguments arguments = splitArguments(argc, argv);
  // An unknown option stops the run before any command reads or writes a file, so a mistyped
  // --title= cannot produce a map with the wrong title.
  if (!arguments.unknown.empty()) {
    std::cerr << "zindle-map: unknown option " << arguments.unknown << "\n";
    return usageError();
  }
  if (command == "from-text") return fromText(arguments);
  if (command == "to-text") return toText(arguments);
  if (command == "check") return check(arguments);
  if (command == "png") return picture(arguments);
  std::cerr << "zindle-map: unknown command " << command << "\n";
  return usageError();
}
