// Test helper: a temporary platform tree ("<tmp>/kvbapp/...") with the home
// root, the media root and the app data directory created, made the process
// settings for the life of the object, plus a migrated main database in the
// data directory and a registry over it. Removed again when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "models/repository.h"
#include "orm/db.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"
#include "settings/settings.h"

namespace repository::testing {

class TempPlatform {
 public:
  TempPlatform() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/discshelf-repo-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = pattern;
    settings::Settings s;
    s.platform_root = root_;
    settings::OverrideForTesting(s);
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(media());
    std::filesystem::create_directories(var());
    auto db = orm::DB::Open(var() + "/discshelf.db");
    if (!db.ok()) {
      ADD_FAILURE() << db.status().message();
      return;
    }
    main_db_ = *db;
    registry_ = std::make_shared<Registry>(main_db_, var());
    const base::Status st = main_db_->AutoMigrate<models::Repository>();
    if (!st.ok()) ADD_FAILURE() << st.message();
  }
  ~TempPlatform() {
    if (main_db_) main_db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempPlatform(const TempPlatform&) = delete;
  TempPlatform& operator=(const TempPlatform&) = delete;

  std::string home() const { return settings::Get().HomeRoot(); }
  std::string media() const { return settings::Get().MediaRoot(); }
  std::string var() const { return settings::Get().VarDir(); }
  orm::DB& main_db() { return *main_db_; }
  const std::shared_ptr<orm::DB>& main_db_ptr() const { return main_db_; }
  // The registry over the main database, the basic repository's database in
  // var(); background work of a test shares it.
  Registry& registry() const { return *registry_; }
  const std::shared_ptr<Registry>& registry_ptr() const { return registry_; }

  // An internal registry row over "<home>/<dir>" (the directory is created
  // when `create_dir`), inserted into the main database.
  models::Repository AddInternalRepo(const std::string& dir, const std::string& name,
                                     const std::string& uuid = "", bool create_dir = true) {
    if (create_dir) std::filesystem::create_directories(home() + "/" + dir);
    models::Repository repo;
    repo.Name = name;
    repo.RepoUUID = uuid;
    repo.RootPath = dir;
    repo.IsInternal = true;
    const base::Status st = main_db_->Insert(repo);
    if (!st.ok()) ADD_FAILURE() << st.message();
    return repo;
  }

  // The registry row as stored now.
  models::Repository Reload(uint64_t id) {
    auto repo = main_db_->FindByKey<models::Repository>(id);
    if (!repo.ok()) ADD_FAILURE() << repo.status().message();
    return repo.ok() ? *repo : models::Repository{};
  }

 private:
  std::string root_;
  std::shared_ptr<orm::DB> main_db_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace repository::testing
