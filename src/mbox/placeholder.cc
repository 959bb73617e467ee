namespace zc::mbox {}
