namespace zc::ingest {}
