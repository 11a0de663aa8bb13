// stub: replaced by the real file
