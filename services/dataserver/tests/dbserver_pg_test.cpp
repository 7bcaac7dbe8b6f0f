// the PostgreSQL tests follow
