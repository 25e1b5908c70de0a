# The database module: SQLite through SQLiteC++ (Debian's libsqlitecpp-dev, static).
find_package(SQLiteCpp REQUIRED)
target_link_libraries(tessary_core PUBLIC SQLiteCpp)
