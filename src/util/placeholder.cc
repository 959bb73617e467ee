namespace zc::util {}
