namespace zc::cli {}
