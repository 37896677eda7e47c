// Output names: the base name and the slice number, or a --name template; and the rule
// that keeps every name inside the output folder.
#include "cli/names.h"

#include <algorithm>

namespace {

int DecimalDigits(int64_t n) {
  int digits = 1;
  while (n >= 10) n /= 10, ++digits;
  return digits;
}

std::string Padded(int n, int width) {
  const std::string digits = std::to_string(n);
  return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0') + digits;
}

const char* const kFields[] = {"stem", "folder", "n", "seed"};

// The template with each field's value in place; `n` < 0 leaves "{n}" as it is. False on
// an unknown field or a stray brace, with what is wrong in *problem.
bool Expand(const std::string& pattern, const NameFields& f, int n, int width, std::string* out, std::string* problem) {
  out->clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '}') {
      *problem = "a '}' with no field before it";
      return false;
    }
    if (pattern[i] != '{') {
      *out += pattern[i];
      continue;
    }
    const size_t close = pattern.find('}', i);
    if (close == std::string::npos) {
      *problem = "a '{' with no '}' after it";
      return false;
    }
    const std::string field = pattern.substr(i + 1, close - i - 1);
    if (field == "stem")
      *out += f.stem;
    else if (field == "folder")
      *out += f.folder;
    else if (field == "seed")
      *out += std::to_string(f.seed);
    else if (field == "n")
      *out += n < 0 ? std::string("{n}") : Padded(n, width);
    else {
      *problem = "no field {" + field + "} (the fields are {stem}, {folder}, {n} and {seed})";
      return false;
    }
    i = close;
  }
  return true;
}

// The name with empty and "." parts dropped; false when it starts at / or has a ".." part.
bool StaysInside(const std::string& name, std::string* tidy) {
  if (name.empty() || name[0] == '/') return false;
  tidy->clear();
  size_t from = 0;
  while (from <= name.size()) {
    size_t to = name.find('/', from);
    if (to == std::string::npos) to = name.size();
    const std::string part = name.substr(from, to - from);
    from = to + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!tidy->empty()) *tidy += '/';
    *tidy += part;
  }
  return !tidy->empty();
}

std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string TemplateProblem(const std::string& pattern, bool song, int count) {
  NameFields sample;
  sample.stem = "x";
  sample.folder = "f";
  std::string expanded, problem, tidy;
  if (!Expand(pattern, sample, -1, 1, &expanded, &problem)) return problem;
  if (!StaysInside(expanded, &tidy)) return "a name must stay inside the output folder (-o): no leading / and no '..'";
  const bool numbered = pattern.find("{n}") != std::string::npos;
  if (song && numbered) return "a song is one file: {n} has no slice number to give it";
  if (!song && !numbered && count > 1) return "every slice needs a name of its own: put {n} in it";
  return "";
}

std::string BaseProblem(const std::string& base) {
  std::string tidy;
  if (base.empty() || StaysInside(base, &tidy)) return "";
  return "a name must stay inside the output folder (-o): no leading / and no '..'";
}

bool MakeOutputNames(const CliOptions& o, const NameFields& f, std::vector<std::string>* names, std::string* refused) {
  names->clear();
  const int count = o.song ? 1 : o.count;
  names->reserve(static_cast<size_t>(count));
  std::string name, tidy, problem;
  for (int i = 1; i <= count; ++i) {
    if (!o.nameTemplate.empty()) {
      Expand(o.nameTemplate, f, i, DecimalDigits(o.count), &name, &problem);
      if (!EndsWith(name, OutputExtension(o))) name += OutputExtension(o);
    } else {
      // The base, then the number: three digits as in the dialog, or as many as the
      // count has; "_" between a base that ends in a digit and the number, which would
      // otherwise run into it (but the dialog's own names with --dialog-draws).
      std::string base = o.base;
      if (base.empty()) base = f.alone ? "jadeotter" : InFolder(f.folder, f.stem);
      name = base;
      if (!o.song) {
        if (!o.dialogDraws && !base.empty() && base.back() >= '0' && base.back() <= '9') name += '_';
        name += Padded(i, o.dialogDraws ? 3 : std::max(3, DecimalDigits(o.count)));
      }
      name += OutputExtension(o);
    }
    // A leading / can only be an empty {folder}'s: the template itself was checked.
    if (!StaysInside(name.substr(std::min(name.find_first_not_of('/'), name.size())), &tidy)) {
      *refused = name;
      return false;
    }
    names->push_back(InFolder(o.outputDir, tidy));
  }
  return true;
}
