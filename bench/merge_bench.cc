// The bare per-record work of a merge within one file system, as the
// reference of bench/merge.sh: for each record of the source catalogue (read
// once, ascending id), a transaction in the target that inserts its copy
// and commits, the rename of its file to the same path below the target
// root (its folder made when missing), and a transaction in the source that
// deletes it and commits. Both databases are opened with the service's
// connection settings. Nothing else: no checks, no locks, no journal.
//
//   merge_bench SOURCE_DB TARGET_DB SOURCE_ROOT TARGET_ROOT
// prints "records=N seconds=S".
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opens `path` as the service's connections are opened; null on failure.
sqlite3* openLikeService(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", path, db ? sqlite3_errmsg(db) : "out of memory");
    return nullptr;
  }
  sqlite3_exec(db,
               "PRAGMA busy_timeout = 5000; PRAGMA locking_mode = NORMAL; "
               "PRAGMA synchronous = NORMAL;",
               nullptr, nullptr, nullptr);
  return db;
}

// One source record: its id, its path and every other column's value.
struct Row {
  sqlite3_int64 id = 0;
  std::string path;
  std::vector<sqlite3_value*> values;  // the columns after "id", in table order
};

// Every record of `db`, ascending id, and the column names after "id".
bool readRows(sqlite3* db, std::vector<std::string>* columns, std::vector<Row>* rows) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM repoisos ORDER BY id", -1, &st, nullptr) != SQLITE_OK) {
    return false;
  }
  const int n = sqlite3_column_count(st);
  int path_col = -1;
  for (int c = 1; c < n; ++c) {
    columns->push_back(sqlite3_column_name(st, c));
    if (columns->back() == "path") path_col = c;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row row;
    row.id = sqlite3_column_int64(st, 0);
    row.path = reinterpret_cast<const char*>(sqlite3_column_text(st, path_col));
    for (int c = 1; c < n; ++c)
      row.values.push_back(sqlite3_value_dup(sqlite3_column_value(st, c)));
    rows->push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return path_col > 0;
}

// Runs the statement `st` once as a transaction of its own; false on failure.
bool commitOne(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  const bool done = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return sqlite3_exec(db, done ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
         done;
}

// Makes the folders of `path` below `root` (the last name is the file's).
void makeFolders(const std::string& root, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir((root + "/" + path.substr(0, slash)).c_str(), 0755);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SOURCE_DB TARGET_DB SOURCE_ROOT TARGET_ROOT\n", argv[0]);
    return 2;
  }
  sqlite3* source = openLikeService(argv[1]);
  sqlite3* target = openLikeService(argv[2]);
  if (source == nullptr || target == nullptr) return 1;
  const std::string source_root = argv[3], target_root = argv[4];

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> columns;
  std::vector<Row> rows;
  if (!readRows(source, &columns, &rows)) {
    std::fprintf(stderr, "read source: %s\n", sqlite3_errmsg(source));
    return 1;
  }
  std::string names, marks;
  for (const std::string& c : columns) {
    names += (names.empty() ? "\"" : ", \"") + c + "\"";
    marks += marks.empty() ? "?" : ", ?";
  }
  const std::string insert_sql = "INSERT INTO repoisos (" + names + ") VALUES (" + marks + ")";
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  if (sqlite3_prepare_v2(target, insert_sql.c_str(), -1, &insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(source, "DELETE FROM repoisos WHERE id = ?", -1, &remove, nullptr) !=
          SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s / %s\n", sqlite3_errmsg(target), sqlite3_errmsg(source));
    return 1;
  }
  for (const Row& row : rows) {
    for (size_t c = 0; c < row.values.size(); ++c) {
      sqlite3_bind_value(insert, static_cast<int>(c) + 1, row.values[c]);
    }
    if (!commitOne(target, insert)) {
      std::fprintf(stderr, "insert %s: %s\n", row.path.c_str(), sqlite3_errmsg(target));
      return 1;
    }
    makeFolders(target_root, row.path);
    const std::string from = source_root + "/" + row.path, to = target_root + "/" + row.path;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      std::fprintf(stderr, "rename %s: %s\n", from.c_str(), std::strerror(errno));
      return 1;
    }
    sqlite3_bind_int64(remove, 1, row.id);
    if (!commitOne(source, remove)) {
      std::fprintf(stderr, "delete %s: %s\n", row.path.c_str(), sqlite3_errmsg(source));
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("records=%zu seconds=%.3f\n", rows.size(), seconds);
  for (Row& row : rows) {
    for (sqlite3_value* v : row.values) sqlite3_value_free(v);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
  sqlite3_close(source);
  sqlite3_close(target);
  return 0;
}
