namespace zc::store {}
