import './early';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { QueryClientProvider } from '@tanstack/react-query';
import { BrowserRouter, Navigate, Route, Routes } from 'react-router';
import './index.css';
import { createQueryClient } from './lib/queryClient';
import { SignInScreen } from './components/SignInScreen';
import { RequireToken } from './components/RequireToken';
import { DashboardScreen } from './components/DashboardScreen';

const queryClient = createQueryClient();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <BrowserRouter>
        <Routes>
          <Route path="/login" element={<SignInScreen />} />
          <Route
            path="/"
            element={
              <RequireToken>
                <DashboardScreen />
              </RequireToken>
            }
          />
          <Route path="*" element={<Navigate to="/" replace />} />
        </Routes>
      </BrowserRouter>
    </QueryClientProvider>
  </StrictMode>,
);
